// SPDX-License-Identifier: MIT
// Times `ravelin-cache` filling the default sizes (normal and large) for a library of 320
// camera-sized photos (JPEG, PNG, WebP and HEIC, made here on first use) against the same
// thumbnails made the usual way on all processors: `xargs -P N -n 2 ravelin -s 128` and
// then `-s 256`, writing the same files, and `vipsthumbnail` in batches of 20 files a
// process, once per size, and, when one is named, an earlier ravelin-cache. Then a second
// run of ravelin-cache over an up-to-date library of 10,000 files, and runs over trees of
// 10,000 and 200,000 small images (hard links to one file): the time to the first
// thumbnail, the time per file and the run's peak resident memory, which should not grow
// with the tree. Prints medians and the ratios against the goals.
//   ravelin_cache_vs_batches [WORK_DIR [RUNS [EARLIER_RAVELIN_CACHE]]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "photos.h"

namespace {

using namespace bench;

int processors() {
  return static_cast<int>(g_get_num_processors());
}

constexpr Master kMasters[] = {
    {"jpg", 6000, 4000, 40},  {"jpg", 4032, 3024, 40},  {"jpg", 4000, 3000, 40},
    {"jpg", 3264, 2448, 40},  {"png", 3000, 2000, 30},  {"png", 2400, 1600, 30},
    {"webp", 4000, 3000, 30}, {"webp", 3000, 2000, 30}, {"heic", 4032, 3024, 20},
    {"heic", 3000, 2000, 20},
};

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  g_file_set_contents(path.c_str(), text.c_str(), text.size(), nullptr);
}

// For xargs: each input, then the name its thumbnail has in the cache folder.
std::string pairs_for(const std::string& dir, const std::vector<std::string>& files,
                      const std::string& folder) {
  std::vector<std::string> lines;
  for (const std::string& file : files) {
    g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    g_autofree char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
    lines.push_back(file);
    lines.push_back(folder + "/" + md5 + ".png");
  }
  g_autofree char* name = g_path_get_basename(folder.c_str());
  const std::string list = dir + "/pairs-" + name;
  write_lines(list, lines);
  return list;
}

std::string fresh_folder(const std::string& path) {
  seconds_of("rm -rf " + quoted(path) + " && mkdir -p " + quoted(path));
  return path;
}

double up_to_date_run(const std::string& dir, int runs) {
  const std::string library = dir + "/library-10000";
  const std::string cache = dir + "/cache-10000";
  if (!g_file_test((cache + "/done").c_str(), G_FILE_TEST_EXISTS)) {
    g_print("making 10000 files and their thumbnails...\n");
    fresh_folder(library);
    fresh_folder(cache);
    const std::string small = dir + "/small.jpg";
    seconds_of(std::string(MAKE_PHOTO_PATH) + " 640 480 " + quoted(small) + " jpeg");
    for (int folder = 0; folder < 100; folder++) {
      const std::string sub = library + "/" + std::to_string(folder);
      g_mkdir(sub.c_str(), 0755);
      seconds_of("for i in $(seq 100); do cp " + quoted(small) + " " + quoted(sub) +
                 "/photo-$i.jpg; done");
    }
    seconds_of("XDG_CACHE_HOME=" + quoted(cache) + " " + RAVELIN_CACHE_PATH + " -q " +
               quoted(library) + " && touch " + quoted(cache + "/done"));
  }
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    times.push_back(seconds_of("XDG_CACHE_HOME=" + quoted(cache) + " " + RAVELIN_CACHE_PATH +
                               " -q " + quoted(library)));
  }
  return median(times);
}

// A tree of `files` hard links to one small photo, 1,000 a folder; made once.
std::string linked_tree(const std::string& dir, int files) {
  const std::string tree = dir + "/tree-" + std::to_string(files);
  if (g_file_test((tree + "/done").c_str(), G_FILE_TEST_EXISTS)) {
    return tree;
  }
  g_print("making a tree of %d files...\n", files);
  fresh_folder(tree);
  const std::string small = dir + "/tiny.jpg";
  seconds_of(std::string(MAKE_PHOTO_PATH) + " 160 120 " + quoted(small) + " jpeg");
  for (int i = 0; i < files; i++) {
    const std::string folder = tree + "/" + std::to_string(i / 1000);
    if (i % 1000 == 0) {
      g_mkdir(folder.c_str(), 0755);
    }
    if (link(small.c_str(), (folder + "/" + std::to_string(i) + ".jpg").c_str()) != 0) {
      g_printerr("cannot link into %s\n", folder.c_str());
      exit(1);
    }
  }
  seconds_of("touch " + quoted(tree + "/done"));
  return tree;
}

struct TreeRun {
  double first_thumbnail_s = -1;  // from the start to the first thumbnail in the cache
  double seconds = 0;
  long peak_kib = 0;  // the run's own resident memory, at its highest
};

long resident_kib(pid_t pid) {
  g_autofree char* status = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (!g_file_get_contents(path.c_str(), &status, nullptr, nullptr)) {
    return 0;
  }
  const char* line = strstr(status, "VmRSS:");
  return line != nullptr ? atol(line + 6) : 0;
}

// One run of `program` (normal size only) over the tree, watched every 5 ms.
TreeRun run_over(const std::string& program, const std::string& tree, const std::string& cache) {
  fresh_folder(cache);
  const std::string first = cache + "/thumbnails/normal";
  TreeRun run;
  const gint64 start = g_get_monotonic_time();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    execl(program.c_str(), program.c_str(), "-q", "-s", "normal", tree.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    run.peak_kib = std::max(run.peak_kib, resident_kib(pid));
    if (run.first_thumbnail_s < 0) {
      g_autoptr(GDir) made = g_dir_open(first.c_str(), 0, nullptr);
      if (made != nullptr && g_dir_read_name(made) != nullptr) {
        run.first_thumbnail_s = (g_get_monotonic_time() - start) / 1e6;
      }
    }
    g_usleep(5000);
  }
  run.seconds = (g_get_monotonic_time() - start) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    g_printerr("failed: %s over %s\n", program.c_str(), tree.c_str());
    exit(1);
  }
  return run;
}

void compare_tree_sizes(const std::string& dir, const std::vector<std::string>& programs) {
  const int sizes[] = {10000, 200000};
  g_print("\n  %-28s %8s %14s %12s %10s\n", "tree of small images", "files", "first thumb s",
          "us per file", "peak MiB");
  for (const std::string& program : programs) {
    TreeRun runs[2];
    for (int i = 0; i < 2; i++) {
      runs[i] = run_over(program, linked_tree(dir, sizes[i]), dir + "/tree-cache");
      g_print("  %-28s %8d %14.3f %12.0f %10.1f\n",
              program == RAVELIN_CACHE_PATH ? "ravelin-cache" : "earlier ravelin-cache", sizes[i],
              runs[i].first_thumbnail_s, runs[i].seconds / sizes[i] * 1e6,
              runs[i].peak_kib / 1024.0);
    }
    g_print("  %-44s %8.2fx (goal: about 1)\n", "time per file, 200,000 / 10,000",
            (runs[1].seconds / sizes[1]) / (runs[0].seconds / sizes[0]));
    g_print("  %-44s %8.2fx (goal: about 1)\n", "time to the first thumbnail, 200,000 / 10,000",
            runs[1].first_thumbnail_s / runs[0].first_thumbnail_s);
    g_print("  %-44s %+8.1f MiB (goal: a few at most)\n", "peak memory, 200,000 - 10,000",
            (runs[1].peak_kib - runs[0].peak_kib) / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 && *argv[1] != '\0' ? argv[1] : BENCH_WORK_DIR;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  const std::string earlier = argc > 3 ? argv[3] : "";
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::vector<std::string> files =
      make_library(dir, std::vector<Master>(std::begin(kMasters), std::end(kMasters)));
  const std::string library = dir + "/library";
  const std::string n = std::to_string(processors());
  const std::string out = dir + "/out";
  write_lines(dir + "/files", files);

  const std::string cache_run =
      "XDG_CACHE_HOME=" + quoted(out) + " " + RAVELIN_CACHE_PATH + " -q " + quoted(library);
  const std::string ravelin_run = "xargs -d '\\n' -P " + n + " -n 2 " + RAVELIN_PATH + " -s ";
  const std::string vips_run = "xargs -d '\\n' -P " + n + " -n 20 vipsthumbnail -s ";
  const std::string earlier_run =
      "XDG_CACHE_HOME=" + quoted(out) + " " + quoted(earlier) + " -q " + quoted(library);
  std::vector<double> cache, ravelin, vips, before;
  seconds_of("cat " + quoted(library) + "/* >/dev/null");  // the page cache, for everyone
  g_print("%zu files, %s processors, %d runs each, interleaved\n", files.size(), n.c_str(), runs);
  for (int i = 0; i < runs; i++) {
    fresh_folder(out);
    cache.push_back(seconds_of(cache_run));
    if (!earlier.empty()) {
      fresh_folder(out);
      before.push_back(seconds_of(earlier_run));
    }
    fresh_folder(out);
    double both = 0;
    for (const char* folder : {"normal", "large"}) {
      const std::string pairs = pairs_for(dir, files, fresh_folder(out + "/" + folder));
      both += seconds_of(ravelin_run + (folder[0] == 'n' ? "128" : "256") + " <" + quoted(pairs));
    }
    ravelin.push_back(both);
    fresh_folder(out);
    both = 0;
    for (const char* size : {"128", "256"}) {
      both += seconds_of(vips_run + size + " -o " + quoted(out + "/%s-" + size + ".png") + " <" +
                         quoted(dir + "/files"));
    }
    vips.push_back(both);
  }

  g_print("\n  %-44s %8s\n", "normal and large for every file", "median s");
  g_print("  %-44s %8.2f\n", "ravelin-cache", median(cache));
  g_print("  %-44s %8.2f\n", ("xargs -P " + n + " -n 2 ravelin, -s 128 then -s 256").c_str(),
          median(ravelin));
  g_print("  %-44s %8.2f\n", ("xargs -P " + n + " -n 20 vipsthumbnail, each size").c_str(),
          median(vips));
  print_ratio("ravelin per file and size / ravelin-cache", median(ravelin) / median(cache), 1.5);
  print_ratio("vipsthumbnail / ravelin-cache", median(vips) / median(cache), 1.2);
  if (!earlier.empty()) {
    g_print("  %-44s %8.2f\n", "earlier ravelin-cache", median(before));
    print_ratio("earlier ravelin-cache / ravelin-cache", median(before) / median(cache), 1.0);
  }

  const double second_run = up_to_date_run(dir, runs);
  g_print("  %-44s %8.2f s (goal: under 1 s, %s)\n", "ravelin-cache, 10000 files up to date",
          second_run, second_run < 1 ? "met" : "missed");
  std::vector<std::string> programs = {RAVELIN_CACHE_PATH};
  if (!earlier.empty()) {
    programs.push_back(earlier);
  }
  compare_tree_sizes(dir, programs);
  return 0;
}
