// SPDX-License-Identifier: MIT
// The load fuzzer's second mode: every file of the corpus folders given, run once through
// the real program as users run it, confined. The fuzzer cannot follow the mutations inside
// the uninstrumented loaders; here every seed and every input it kept meets ravelin itself.
//   ravelin_corpus_replay [gtest options] FOLDER...
// Each run ends with a thumbnail or with one report and status 1, never by a signal or a
// sanitizer's report; and every format that the machine's loaders
// read makes a thumbnail from at least one file (the seeds are one of each): a loader
// counts when ravelin's loading code, run here on a file that made a thumbnail, reaches it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "helpers.h"
#include "ravelin.h"
#include "size-prepared-watch.h"

namespace {

using namespace ravelin_test;

constexpr int kThumbnailSize = 128;
constexpr unsigned kRunsAtOnce = 4;

std::vector<std::string>& corpus_folders() {
  static std::vector<std::string> folders;
  return folders;
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const std::string& folder : corpus_folders()) {
    g_autoptr(GDir) dir = g_dir_open(folder.c_str(), 0, nullptr);
    for (const char* name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;) {
      const std::string path = folder + "/" + name;
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
        files.push_back(path);
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs ravelin on every file, a few at a time; the results in the files' order.
std::vector<RunResult> replay(const std::vector<std::string>& files, const ScratchDir& out) {
  std::vector<RunResult> results(files.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < kRunsAtOnce; i++) {
    runners.emplace_back([&] {
      for (size_t at; (at = next++) < files.size();) {
        results[at] = run_ravelin_bounded({"-s", std::to_string(kThumbnailSize), files[at],
                                           out.file(std::to_string(at) + ".png")});
      }
    });
  }
  for (std::thread& runner : runners) {
    runner.join();
  }
  return results;
}

std::set<std::string> formats_reached;

void note_format(const char* format, int, int) {
  formats_reached.insert(format);
}

// The formats of the loaders that ravelin's own loading code runs on a file: the one it
// picks, and those that it runs for images inside the file.
std::set<std::string> formats_of(const std::string& path) {
  formats_reached.clear();
  g_autoptr(GError) error = nullptr;
  GdkPixbuf* image = load_oriented_pixbuf(path.c_str(), kThumbnailSize, &error);
  g_clear_object(&image);
  return formats_reached;
}

void expect_thumbnail(const std::string& path) {
  g_autoptr(GdkPixbuf) thumbnail = read_image(path);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_LE(std::max(gdk_pixbuf_get_width(thumbnail), gdk_pixbuf_get_height(thumbnail)),
            kThumbnailSize);
}

// ravelin's own reports of the file; a loader may warn of its own too.
int reports_of(const std::string& file, const std::string& err) {
  const std::vector<std::string> lines = warnings(err);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("thumbnail '" + file + "'") != std::string::npos;
  }));
}

// Critical messages, which a loader raises inside itself at times (GdkPixbuf's GIF loader on
// a frame 0 pixels wide) before it fails the load with an error. The load fuzzer tells
// whether ravelin's own code brought one about; here they are only listed.
void note_criticals(const std::string& err, std::map<std::string, int>* criticals) {
  g_auto(GStrv) lines = g_strsplit(err.c_str(), "\n", -1);
  for (char** line = lines; *line != nullptr; line++) {
    // "GdkPixbuf-CRITICAL **: 11:19:48.149: the message"
    if (const char* critical = strstr(*line, "-CRITICAL **: ")) {
      const char* time = critical + strlen("-CRITICAL **: ");
      const char* message = strstr(time, ": ");
      (*criticals)[message != nullptr ? message + 2 : time]++;
    }
  }
}

TEST(CorpusReplay, EveryFileMakesAThumbnailOrOneReportAndEveryFormatAThumbnail) {
  watch_size_prepared(note_format);
  const std::vector<std::string> files = corpus_files();
  ASSERT_FALSE(files.empty());
  ScratchDir out;
  const std::vector<RunResult> results = replay(files, out);
  std::map<std::string, int> made, criticals;
  int failed = 0;
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(files[i]);
    const RunResult& r = results[i];
    EXPECT_TRUE(r.exited) << r.err;
    for (const char* alarm : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"}) {
      EXPECT_EQ(r.err.find(alarm), std::string::npos) << r.err;
    }
    note_criticals(r.err, &criticals);
    if (r.exit_status == 0) {
      expect_thumbnail(out.file(std::to_string(i) + ".png"));
      for (const std::string& format : formats_of(files[i])) {
        made[format]++;
      }
      continue;
    }
    failed++;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(reports_of(files[i], r.err), 1) << r.err;
  }
  printf("%zu files: %zu thumbnails, %d reported failures\n", files.size(), files.size() - failed,
         failed);
  for (const auto& [critical, n] : criticals) {
    printf("  %d runs: %s\n", n, critical.c_str());
  }
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* link = formats; link != nullptr; link = link->next) {
    auto* format = static_cast<GdkPixbufFormat*>(link->data);
    g_autofree char* name = gdk_pixbuf_format_get_name(format);
    if (!gdk_pixbuf_format_is_disabled(format)) {
      printf("  %-10s %d thumbnails\n", name, made[name]);
      EXPECT_GT(made[name], 0) << "no file that the " << name << " loader reads made a thumbnail";
    }
  }
  g_slist_free(formats);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  corpus_folders().assign(argv + 1, argv + argc);
  return RUN_ALL_TESTS();
}
