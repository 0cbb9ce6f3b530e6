// SPDX-License-Identifier: MIT
// Times `ravelin -s 256` against Debian's `vipsthumbnail -s 256` on a large baseline JPEG, a
// baseline JPEG wallpaper, a large progressive JPEG (from libjpeg-turbo's cjpeg) and a large
// PNG, made here on first use, and prints wall-time medians, peak memory and the ratios. For
// JPEGs also the ratio against the floor: libjpeg-turbo's djpeg decoding the same file at
// 1/8 of each side and netpbm's pnmtopng encoding that as PNG at zlib's default level, as
// GdkPixbuf's saver does: the same job, done by the libraries alone. Given another ravelin
// (an earlier build), also the cost of this one against it, on the large baseline JPEG and
// on a 16 x 16 PNG.
//   ravelin_vs_vipsthumbnail [WORK_DIR [RUNS [OTHER_RAVELIN]]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

extern char** environ;

namespace {

struct Sample {
  double seconds;
  long peak_kib;
};

// Runs argv with its output thrown away; the child's own wall time and peak resident size.
Sample measure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    g_printerr("cannot start %s\n", args[0]);
    exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    g_printerr("%s failed\n", args[0]);
    exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void make_input(const std::string& path, const char* width, const char* height,
                const char* format) {
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return;
  }
  g_print("making %s (%s x %s %s)...\n", path.c_str(), width, height, format);
  measure({MAKE_PHOTO_PATH, width, height, path, format});
}

// Progressive JPEGs as cameras and editors write them; GdkPixbuf writes baseline only.
void make_progressive_jpeg(const std::string& path, const std::string& dir) {
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return;
  }
  const std::string bmp = dir + "/photo-6000x4000.bmp";
  make_input(bmp, "6000", "4000", "bmp");
  g_print("making %s (cjpeg -progressive)...\n", path.c_str());
  measure({"cjpeg", "-progressive", "-quality", "90", "-outfile", path, bmp});
  g_unlink(bmp.c_str());
}

struct Figures {
  double seconds;
  double peak_mib;
};

// Runs each command `runs` times, interleaved so that drift hits all alike, after one
// warm-up run each (page cache, loaders); the median time and peak memory of each.
std::vector<Figures> time_interleaved(const std::vector<std::vector<std::string>>& commands,
                                      int runs) {
  std::vector<std::vector<double>> times(commands.size()), peaks(commands.size());
  for (const auto& command : commands) {
    measure(command);
  }
  for (int i = 0; i < runs; i++) {
    for (size_t c = 0; c < commands.size(); c++) {
      const Sample s = measure(commands[c]);
      times[c].push_back(s.seconds);
      peaks[c].push_back(s.peak_kib / 1024.0);
    }
  }
  std::vector<Figures> figures;
  for (size_t c = 0; c < commands.size(); c++) {
    figures.push_back({median(times[c]), median(peaks[c])});
  }
  return figures;
}

void print_ratio(const char* label, double ratio, double goal) {
  g_print("  %-28s %10.2fx %12s   (goal: at most %.2fx, %s)\n", label, ratio, "", goal,
          ratio <= goal ? "met" : "missed");
}

// `vips_goal`: the highest time ratio against vipsthumbnail that keeps ravelin at today's
// level. `floor_goal`, for JPEGs: the highest ratio against the floor, the time that
// libjpeg-turbo's own djpeg takes to decode the same file at 1/8 of each side.
void compare(const std::string& label, const std::string& input, const std::string& dir, int runs,
             double vips_goal, double floor_goal = 0) {
  std::vector<std::vector<std::string>> commands = {
      {RAVELIN_PATH, "-s", "256", input, dir + "/ravelin-thumb.png"},
      {"vipsthumbnail", "-s", "256", input, "-o", dir + "/vips-thumb.png"}};
  if (floor_goal > 0) {
    commands.push_back({"sh", "-c", "djpeg -scale 1/8 \"$0\" | pnmtopng >/dev/null", input});
  }
  const std::vector<Figures> f = time_interleaved(commands, runs);
  g_print("\n%s\n", label.c_str());
  g_print("  %-28s %10s %12s\n", "", "median s", "peak MiB");
  g_print("  %-28s %10.3f %12.1f\n", "ravelin -s 256", f[0].seconds, f[0].peak_mib);
  g_print("  %-28s %10.3f %12.1f\n", "vipsthumbnail -s 256", f[1].seconds, f[1].peak_mib);
  if (floor_goal > 0) {
    g_print("  %-28s %10.3f %12.1f\n", "djpeg -scale 1/8 | pnmtopng", f[2].seconds, f[2].peak_mib);
  }
  g_print("  %-28s %10.2fx %11.2fx\n", "ravelin / vipsthumbnail", f[0].seconds / f[1].seconds,
          f[0].peak_mib / f[1].peak_mib);
  print_ratio("time goal", f[0].seconds / f[1].seconds, vips_goal);
  if (floor_goal > 0) {
    print_ratio("ravelin / floor", f[0].seconds / f[2].seconds, floor_goal);
  }
}

// The same run with and without confinement (RAVELIN_UNCONFINED=1), interleaved.
void confinement_overhead(const std::string& label, const std::string& input,
                          const std::string& dir, int runs) {
  const std::vector<std::string> ravelin = {RAVELIN_PATH, "-s", "256", input,
                                            dir + "/ravelin-thumb.png"};
  std::vector<double> confined, unconfined;
  for (int i = 0; i < runs; i++) {
    g_unsetenv("RAVELIN_UNCONFINED");
    confined.push_back(measure(ravelin).seconds);
    g_setenv("RAVELIN_UNCONFINED", "1", TRUE);
    unconfined.push_back(measure(ravelin).seconds);
  }
  g_unsetenv("RAVELIN_UNCONFINED");
  const double ratio = median(confined) / median(unconfined);
  g_print(
      "\n%s, confinement\n  confined %.4f s, unconfined %.4f s: %.3fx (goal: at most 1.02x, %s)\n",
      label.c_str(), median(confined), median(unconfined), ratio, ratio <= 1.02 ? "met" : "missed");
}

// This ravelin against another build of it, interleaved: the ratio, and the difference.
void against_other_ravelin(const std::string& label, const std::string& other,
                           const std::string& input, const std::string& dir, int runs,
                           double ratio_goal, double milliseconds_goal) {
  const std::vector<Figures> f =
      time_interleaved({{RAVELIN_PATH, "-s", "256", input, dir + "/ravelin-thumb.png"},
                        {other, "-s", "256", input, dir + "/other-thumb.png"}},
                       runs);
  const double ratio = f[0].seconds / f[1].seconds;
  const double milliseconds = 1000 * (f[0].seconds - f[1].seconds);
  g_print(
      "\n%s, this ravelin against %s\n  %.4f s against %.4f s: %.3fx, %+.2f ms (goal: at "
      "most %.2fx or %+.1f ms, %s)\n",
      label.c_str(), other.c_str(), f[0].seconds, f[1].seconds, ratio, milliseconds, ratio_goal,
      milliseconds_goal,
      ratio <= ratio_goal || milliseconds <= milliseconds_goal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 && *argv[1] != '\0' ? argv[1] : BENCH_WORK_DIR;
  const int runs = argc > 2 ? atoi(argv[2]) : 9;
  const std::string other_ravelin = argc > 3 ? argv[3] : "";
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::string jpeg = dir + "/photo-6048x4032.jpg", png = dir + "/photo-6000x4000.png";
  const std::string wallpaper = dir + "/wallpaper-2560x1920.jpg";
  const std::string progressive = dir + "/photo-6000x4000-progressive.jpg";
  make_input(jpeg, "6048", "4032", "jpeg");
  make_input(wallpaper, "2560", "1920", "jpeg");
  make_progressive_jpeg(progressive, dir);
  make_input(png, "6000", "4000", "png");
  const std::string tiny = dir + "/tiny-16x16.png";
  make_input(tiny, "16", "16", "png");
  g_print("%d runs each, interleaved, after one warm-up run\n", runs);
  compare("baseline JPEG 6048 x 4032 -> 256 x 171", jpeg, dir, runs, 0.35, 1.0);
  confinement_overhead("baseline JPEG 6048 x 4032", jpeg, dir, 3 * runs);
  if (!other_ravelin.empty()) {
    against_other_ravelin("baseline JPEG 6048 x 4032", other_ravelin, jpeg, dir, 3 * runs, 1.02, 0);
    against_other_ravelin("PNG 16 x 16", other_ravelin, tiny, dir, 5 * runs, 1.0, 0.5);
  }
  compare("baseline JPEG 2560 x 1920 -> 256 x 192", wallpaper, dir, runs, 0.35, 1.0);
  compare("progressive JPEG 6000 x 4000 -> 256 x 171", progressive, dir, runs, 1.0, 1.0);
  // Peak memory here is one full decode by GdkPixbuf's PNG loader: 6000 x 4000 x 3 bytes,
  // about 72 MB, on top of the process itself.
  compare("PNG 6000 x 4000 -> 256 x 171", png, dir, runs, 1.05);
  return 0;
}
