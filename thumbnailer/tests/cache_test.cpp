// SPDX-License-Identifier: MIT
// ravelin-cache end to end: the real program fills a scratch cache from a scratch library,
// and the cache is read back by the rules of the desktop's thumbnail cache, worked out here
// on their own: the URI escaped by hand, its MD5 as the name, the text chunks read by libpng.
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>

#include "helpers.h"

namespace {

using namespace ravelin_test;

// Runs the real program as a separate process on throwaway folders and judges it by its exit
// status, its messages and the files it leaves. CacheTest owns the scratch library and cache:
// add() puts pictures in, run_cache() starts the program with XDG_CACHE_HOME aimed at that cache,
// and expect_fresh_thumbnail() compares a result with its source as the source is at that moment,
// so it must follow the run. Tests that interrupt, stop or measure a run start it in the
// background, find its children in /proc by that same variable, and reap it themselves. The last
// tests replay terminal output to see what stays on the screen.
struct SizeFolder {
  const char* name;
  int pixels;
};
// The order matters: tests take kSizes[0] for "normal" and kSizes[1] for "large", the two sizes
// that a run without --size makes.
constexpr SizeFolder kSizes[] = {
    {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
// Relative to the thumbnails folder, like the size names, so cache_folder() and thumbnail() take
// it as one more folder. The version is part of the name, so the records looked up here are those
// of the version under test.
constexpr char kFailures[] = "fail/ravelin-cache-" RAVELIN_VERSION;

// A file URI as the desktop writes it: every byte of the path escaped as %XX but letters,
// digits, "/" and -._~!$&'()*+,=:@
std::string escaped_uri(const std::string& path) {
  static const std::string kept = "-._~!$&'()*+,=:@/";
  std::string uri = "file://";
  // The byte must be unsigned: a negative char would be widened and print as eight hex digits. "ü"
  // is the bytes C3 BC and becomes %C3%BC, a space becomes %20, and "%" itself becomes %25.
  for (const unsigned char byte : path) {
    if (g_ascii_isalnum(byte) || kept.find(byte) != std::string::npos) {
      uri += static_cast<char>(byte);
    } else {
      // Exactly "%", two digits and the terminating null.
      char escape[4];
      snprintf(escape, sizeof escape, "%%%02X", byte);
      uri += escape;
    }
  }
  return uri;
}

std::string md5_name(const std::string& uri) {
  // The hash is of the URI and not of the picture, so a rewritten file keeps its thumbnail's name,
  // while the same picture at another path has another one.
  g_autofree char* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  return std::string(md5) + ".png";
}

// A PNG's text chunks and size, through libpng; empty when it is no complete PNG.
struct PngText {
  std::map<std::string, std::string> text;
  int width = 0, height = 0;

  // Unlike the map's own operator, this one works on a const object and inserts nothing. A missing
  // key reads as "(none)", which fails a comparison with a readable message and is no URI either.
  std::string operator[](const char* key) const {
    const auto found = text.find(key);
    return found != text.end() ? found->second : "(none)";
  }
};

PngText read_png_text(const std::string& path) {
  PngText out;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return out;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a value other than 0, which skips the whole
  // block. The fields of the result are filled only after the complete read below, so a damaged or
  // cut file leaves them empty, and both ways reach the clean-up.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    // Reads on to the end chunk, so text stored after the pixels is found too, and a file cut
    // short counts as an error.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_textp texts = nullptr;
    const int n = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < n; i++) {
      out.text[texts[i].key] = texts[i].text;
    }
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  return out;
}

// The file's time as thumbnails record it: whole seconds.
std::string recorded_mtime(const struct stat& status) {
  return std::to_string(static_cast<long long>(status.st_mtime));
}

struct stat status_of(const std::string& path) {
  struct stat status = {};
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
  // return. After a failure the caller gets a status of zeros.
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

void set_mtime(const std::string& path, time_t seconds) {
  // Access and modification time are both set, with no fraction, so the file's time is exactly the
  // second that a thumbnail records.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that does not exist gives an empty list and no failure, which lets a test poll for a
  // folder that the program has yet to make. Names that start with a dot are listed, so
  // temporaries show up.
  g_autoptr(GDir) dir = g_dir_open(folder.c_str(), 0, nullptr);
  for (const char* name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;) {
    names.emplace_back(name);
  }
  return names;
}

// Every file in the cache's folders, named relative to the cache.
std::vector<std::string> cache_files(const std::string& cache) {
  std::vector<std::string> files;
  // Only the two default sizes and the failure records are looked at; thumbnails made with "-s
  // x-large" or "-s xx-large" would not be listed.
  for (const char* folder : {"normal", "large", kFailures}) {
    for (const std::string& name : entries(cache + "/thumbnails/" + folder)) {
      files.push_back(std::string(folder) + "/" + name);
    }
  }
  return files;
}

// A scratch library and the cache that the program fills.
class CacheTest : public testing::Test {
 protected:
  // Only the library is made. The cache folder is left to the program, so a test can tell from its
  // absence that nothing was written.
  CacheTest() { g_mkdir(library().c_str(), 0755); }

  std::string library() const { return dir_.file("library"); }
  std::string cache() const { return dir_.file("cache"); }
  std::string cache_folder(const std::string& folder) const {
    return cache() + "/thumbnails/" + folder;
  }
  std::string thumbnail(const std::string& file, const std::string& folder) const {
    return cache_folder(folder) + "/" + md5_name(escaped_uri(file));
  }

  // The quadrants, red at the top left, as `format` at the path under the library.
  std::string add(const std::string& name, const char* format, int width, int height) {
    const std::string path = library() + "/" + name;
    // The name may contain folders, as in "deep/er/portrait.tiff"; they are made first, since the
    // file is written straight to its final path.
    g_autofree char* folder = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(folder, 0755);
    write_file(path, quadrants_as(format, width, height));
    return path;
  }

  // Besides steering the program, the setting marks its processes: children inherit it, and
  // processes_with() looks for it. Each test has its own scratch folder, so the value tells its
  // run from others.
  Environment env() const { return {{"XDG_CACHE_HOME", cache()}}; }
  RunResult run_cache(std::vector<std::string> args) const {
    args.insert(args.begin(), RAVELIN_CACHE_PATH);
    return run(args, env());
  }

  // The thumbnail of the file in the folder, checked against the file as it is now.
  void expect_fresh_thumbnail(const std::string& file, const SizeFolder& size, int full_width,
                              int full_height, const char* mime_type) {
    SCOPED_TRACE(file + " in " + size.name);
    // stat() follows links. For "linked.jpg" the time and size expected are therefore those of the
    // picture behind the link, while the URI is that of the link itself.
    const struct stat status = status_of(file);
    const PngText png = read_png_text(thumbnail(file, size.name));
    EXPECT_EQ(png["Thumb::URI"], escaped_uri(file));
    EXPECT_EQ(png["Thumb::MTime"], recorded_mtime(status));
    EXPECT_EQ(png["Thumb::Size"], std::to_string(status.st_size));
    EXPECT_EQ(png["Thumb::Mimetype"], mime_type);
    EXPECT_EQ(png["Thumb::Image::Width"], std::to_string(full_width));
    EXPECT_EQ(png["Thumb::Image::Height"], std::to_string(full_height));
    EXPECT_EQ(png["Software"], "ravelin-cache " RAVELIN_VERSION);
    // A picture is reduced but not enlarged: 1200 x 800 has a longer side of 128 in "normal",
    // while 100 x 80 stays at 100 there and in the larger sizes as well.
    const int longer = std::max(full_width, full_height);
    EXPECT_EQ(std::max(png.width, png.height), std::min(longer, size.pixels));
  }

  ScratchDir dir_;
};

// Tells whether an entry was replaced or left alone: a thumbnail that is made again comes as a new
// file with another inode number, whereas its name stays the same. 0 stands for no file.
ino_t inode(const std::string& path) {
  struct stat status = {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

struct LibraryFile {
  const char* name;
  const char* format;
  int width, height;
  const char* mime_type;
};

// Chosen for their differences: a wide and a tall picture, a name whose characters need escaping,
// nested folders, and a picture smaller than the smallest size.
constexpr LibraryFile kLibrary[] = {
    {"landscape.jpg", "jpeg", 1200, 800, "image/jpeg"},
    {"with space/ü ✓ #1 (50%).png", "png", 300, 200, "image/png"},
    {"deep/er/portrait.tiff", "tiff", 600, 2400, "image/tiff"},
    {"small.gif", "gif", 100, 80, "image/gif"},
};

TEST_F(CacheTest, EveryFileHasAThumbnailOfEverySizeThatTheCacheRulesFind) {
  for (const LibraryFile& file : kLibrary) {
    add(file.name, file.format, file.width, file.height);
  }
  add(".hidden/secret.png", "png", 64, 64);
  write_file(library() + "/notes.txt", "not a picture\n");
  ASSERT_EQ(symlink("deep", (library() + "/linked-folder").c_str()), 0);
  ASSERT_EQ(symlink("landscape.jpg", (library() + "/linked.jpg").c_str()), 0);
  const RunResult r =
      run_cache({"--size", "normal", "-s", "large", "-s", "x-large", "-s", "xx-large", library()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << "terminal controls in a pipe";
  // The six are the four of kLibrary, linked.jpg and notes.txt. The text file is counted as a file
  // although it gets no thumbnail; the hidden folder and the linked folder add nothing to the
  // count.
  EXPECT_NE(r.err.find("6 of 6 files"), std::string::npos) << r.err;

  for (const SizeFolder& size : kSizes) {
    for (const LibraryFile& file : kLibrary) {
      expect_fresh_thumbnail(library() + "/" + file.name, size, file.width, file.height,
                             file.mime_type);
    }
    expect_fresh_thumbnail(library() + "/linked.jpg", size, 1200, 800, "image/jpeg");
    // Nothing else: not the hidden folder, the text, or the folder behind the link.
    EXPECT_EQ(entries(cache_folder(size.name)).size(), std::size(kLibrary) + 1) << size.name;
    g_autoptr(GdkPixbuf) picture = read_image(thumbnail(library() + "/landscape.jpg", size.name));
    ASSERT_NE(picture, nullptr);
    // The top left quadrant is red in the source, so a red pixel here shows that the picture was
    // neither turned nor mirrored, which the size checks alone would not tell.
    EXPECT_TRUE(is_red(colour_at(picture, 1, 1)));
  }
}

TEST_F(CacheTest, FoldersAreForTheUserAloneAndSoAreTheThumbnails) {
  add("picture.png", "png", 300, 200);
  // A file that cannot be decoded makes the program write a failure record, so the failure folder
  // has an entry whose mode can be checked.
  write_file(library() + "/broken.png", "\x89PNG\r\n\x1a\nbroken");
  umask(0);  // what the program makes must not depend on it
  const RunResult r = run_cache({library()});
  // Put back before the first assertion, which could leave the test early and pass the open mask
  // on to the tests after it.
  umask(022);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const std::string& folder : {std::string(""), std::string("normal"), std::string("large"),
                                    std::string("fail"), std::string(kFailures)}) {
    // The mask 07777 covers the set-id and sticky bits too, so the mode must be 0700 and nothing
    // more. The empty name in the list stands for the thumbnails folder itself.
    EXPECT_EQ(status_of(cache_folder(folder)).st_mode & 07777, 0700u) << folder;
    for (const std::string& name : entries(cache_folder(folder))) {
      const struct stat status = status_of(cache_folder(folder) + "/" + name);
      // Entries that are folders are passed over here, since the outer loop checks them under
      // their own names.
      if (S_ISREG(status.st_mode)) {
        EXPECT_EQ(status.st_mode & 07777, 0600u) << folder << "/" << name;
      }
    }
  }
}

TEST_F(CacheTest, ThumbnailsThatAreUpToDateAreLeftAloneAndATouchedFileIsRemade) {
  const std::vector<std::string> files = {add("a.png", "png", 300, 200),
                                          add("b.jpg", "jpeg", 300, 200),
                                          add("c/d.png", "png", 200, 300)};
  ASSERT_EQ(run_cache({library()}).exit_status, 0);
  std::map<std::string, ino_t> before;
  for (const std::string& file : files) {
    for (const char* size : {"normal", "large"}) {
      before[thumbnail(file, size)] = inode(thumbnail(file, size));
    }
  }
  RunResult r = run_cache({library()});
  // The two counts differ in unit: "made" counts thumbnails and "up to date" counts files. With
  // three files in two sizes, nothing to do reads 0 and 3, one touched file reads 2 and 2, and
  // --force reads 6 and 0.
  EXPECT_NE(r.err.find("0 thumbnails made, 3 up to date"), std::string::npos) << r.err;

  set_mtime(files[1], status_of(files[1]).st_mtime + 10);
  r = run_cache({library()});
  EXPECT_NE(r.err.find("2 thumbnails made, 2 up to date"), std::string::npos) << r.err;
  for (const auto& [path, old_inode] : before) {
    // The name in the cache is the same in both sizes, so this picks the two entries of the
    // touched file. Those must have a new inode, and the other four must have kept theirs.
    const bool remade = path.find(md5_name(escaped_uri(files[1]))) != std::string::npos;
    EXPECT_EQ(inode(path) != old_inode, remade) << path;
  }
  expect_fresh_thumbnail(files[1], kSizes[0], 300, 200, "image/jpeg");

  r = run_cache({"--force", library()});
  EXPECT_NE(r.err.find("6 thumbnails made, 0 up to date"), std::string::npos) << r.err;
}

TEST_F(CacheTest, AFailureIsRecordedAndSkippedUntilTheFileChanges) {
  const std::string broken = library() + "/broken.png";
  write_file(broken, "\x89PNG\r\n\x1a\nbroken");
  RunResult r = run_cache({library()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("could not thumbnail '" + broken + "'"), std::string::npos) << r.err;
  const std::string record = thumbnail(broken, kFailures);
  const PngText text = read_png_text(record);
  EXPECT_EQ(text["Thumb::URI"], escaped_uri(broken));
  EXPECT_EQ(text["Thumb::MTime"], recorded_mtime(status_of(broken)));
  EXPECT_FALSE(g_file_test(thumbnail(broken, "normal").c_str(), G_FILE_TEST_EXISTS));

  // The inode shows that the second run did not even rewrite the record, beyond not trying the
  // file again.
  const ino_t recorded = inode(record);
  r = run_cache({library()});
  EXPECT_EQ(r.err.find("could not thumbnail"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 failed before"), std::string::npos) << r.err;
  EXPECT_EQ(inode(record), recorded);

  // Mended, with a new time: made, and the record goes.
  write_file(broken, quadrants_as("png", 64, 48));
  // Times are compared in whole seconds, and the rewrite may fall in the same second as the first
  // write. Without the shift the old record could still match and the mended file would be
  // skipped.
  set_mtime(broken, status_of(broken).st_mtime + 10);
  r = run_cache({library()});
  EXPECT_NE(r.err.find("2 thumbnails made"), std::string::npos) << r.err;
  expect_fresh_thumbnail(broken, kSizes[1], 64, 48, "image/png");
  EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(CacheTest, CleanRemovesThumbnailsOfGoneAndChangedFilesBeneathThePathsOnly) {
  const std::string kept = add("a/kept.png", "png", 64, 64),
                    gone = add("a/gone.png", "png", 64, 64),
                    touched = add("a/touched.png", "png", 64, 64),
                    elsewhere = add("b/gone.png", "png", 64, 64);
  const std::string failed = library() + "/a/failed.png";
  write_file(failed, "\x89PNG\r\n\x1a\nbroken");
  ASSERT_EQ(run_cache({library()}).exit_status, 0);
  // The thumbnails stay behind when their sources go. "gone" and "failed" lie beneath the path
  // cleaned below, "elsewhere" does not, and "touched" still exists but no longer has the recorded
  // time.
  g_unlink(gone.c_str());
  g_unlink(elsewhere.c_str());
  g_unlink(failed.c_str());
  set_mtime(touched, status_of(touched).st_mtime + 10);

  // A dry run lists what would go and changes nothing.
  const std::vector<std::string> before = cache_files(cache());
  RunResult r = run_cache({"--clean", "--dry-run", library() + "/a"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Five is two sizes of the gone file, two of the touched one, and the single failure record.
  EXPECT_NE(r.err.find("would remove 5 "), std::string::npos) << r.err;
  g_auto(GStrv) listed = g_strsplit(r.out.c_str(), "\n", -1);
  // The empty string is expected because the list ends with a newline, and splitting there leaves
  // an empty last piece. A set is used so that the order of the lines does not matter.
  const std::set<std::string> expected = {thumbnail(gone, "normal"),    thumbnail(gone, "large"),
                                          thumbnail(touched, "normal"), thumbnail(touched, "large"),
                                          thumbnail(failed, kFailures), ""};
  EXPECT_EQ(std::set<std::string>(listed, listed + g_strv_length(listed)), expected) << r.out;
  EXPECT_EQ(cache_files(cache()), before);

  r = run_cache({"--clean", library() + "/a"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("removed 5 "), std::string::npos) << r.err;
  for (const char* size : {"normal", "large"}) {
    EXPECT_TRUE(g_file_test(thumbnail(kept, size).c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(g_file_test(thumbnail(elsewhere, size).c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(thumbnail(gone, size).c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(thumbnail(touched, size).c_str(), G_FILE_TEST_EXISTS));
  }
  EXPECT_FALSE(g_file_test(thumbnail(failed, kFailures).c_str(), G_FILE_TEST_EXISTS));
}

// ---- Thumb::MTime as each client writes it ----

struct MTimeCase {
  const char* name;
  long file_nanoseconds;  // 0: the file's time is whole seconds
  const char* recorded;   // "S" for the file's seconds, "U" for its microseconds
  bool up_to_date;
};

class CacheMTime : public CacheTest, public testing::WithParamInterface<MTimeCase> {};

// A thumbnail that another client wrote, with the time in its own form, is kept by a run
// and by --clean when that form names the file's time, and remade or removed otherwise.
TEST_P(CacheMTime, CountsAsUpToDateWhenItNamesTheFilesTime) {
  const MTimeCase& c = GetParam();
  const std::string file = add("photo.png", "png", 300, 200);
  const timespec times[2] = {{1700000000, c.file_nanoseconds}, {1700000000, c.file_nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string recorded = c.recorded;
  // Every case has an "S", which replace() relies on: it throws for a position that was not found.
  // "S1" becomes 17000000001, which merely begins with the file's time and must not be taken for
  // it.
  const size_t seconds = recorded.find('S');
  recorded.replace(seconds, 1, "1700000000");
  const size_t micro = recorded.find('U');
  if (micro != std::string::npos) {
    char digits[24];
    // Padded to six digits, because the text is a decimal fraction: 231167000 ns gives "231167",
    // but 5000 ns would have to read "000005". "S.U" thus becomes 1700000000.231167.
    snprintf(digits, sizeof digits, "%06ld", c.file_nanoseconds / 1000);
    recorded.replace(micro, 1, digits);
  }
  // The program has not run yet, so the folder for the foreign thumbnail has to be made here.
  g_mkdir_with_parents(cache_folder("normal").c_str(), 0700);
  // 300 x 200 reduced to a longer side of 128 is 128 x 85, so the planted thumbnail has a
  // plausible size and only its recorded time decides.
  g_autoptr(GdkPixbuf) image = make_quadrants(128, 85);
  ASSERT_TRUE(gdk_pixbuf_save(image, thumbnail(file, "normal").c_str(), "png", nullptr,
                              "tEXt::Thumb::URI", escaped_uri(file).c_str(), "tEXt::Thumb::MTime",
                              recorded.c_str(), nullptr));

  // Cleaning comes first. A thumbnail whose time does not match is gone after it, so the run that
  // follows makes one because there is none, while a matching one must survive both.
  RunResult r = run_cache({"--clean", library()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(g_file_test(thumbnail(file, "normal").c_str(), G_FILE_TEST_EXISTS), c.up_to_date)
      << recorded;
  r = run_cache({"-s", "normal", library()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find(c.up_to_date ? "0 thumbnails made, 1 up to date"
                                    : "1 thumbnails made, 0 up to date"),
            std::string::npos)
      << recorded << ": " << r.err;
  // A thumbnail that was kept still has the other client's spelling of the time, which shows that
  // it was not rewritten. One made by this program records whole seconds.
  EXPECT_EQ(read_png_text(thumbnail(file, "normal"))["Thumb::MTime"],
            c.up_to_date ? recorded : "1700000000");
}

INSTANTIATE_TEST_SUITE_P(
    RavelinCache, CacheMTime,
    testing::Values(MTimeCase{"whole_second_as_seconds", 0, "S", true},
                    MTimeCase{"whole_second_with_zero_microseconds", 0, "S.000000", true},
                    MTimeCase{"sub_second_as_seconds", 231167000, "S", true},
                    MTimeCase{"sub_second_with_its_microseconds", 231167000, "S.U", true},
                    MTimeCase{"sub_second_with_zero_microseconds", 231167000, "S.000000", false},
                    MTimeCase{"sub_second_with_other_microseconds", 231167000, "S.231168", false},
                    MTimeCase{"another_time", 0, "S1", false},
                    MTimeCase{"milliseconds_only", 231000000, "S.231", false}),
    [](const testing::TestParamInfo<MTimeCase>& info) { return info.param.name; });

// ---- what other runs leave in the cache ----

struct Confinement {
  const char* name;
  std::vector<std::string> prefix;  // runs the program's argv in the setting
};

class CacheLeftovers : public CacheTest, public testing::WithParamInterface<Confinement> {};

// Temporaries left by killed runs (by the names an earlier version gave them too, for the
// process id 1 that every run in a fresh PID namespace has) stand in no one's way, and
// --clean removes those of an hour ago.
TEST_P(CacheLeftovers, ATemporaryLeftBehindIsNoObstacleAndCleanRemovesIt) {
  std::vector<std::string> command = GetParam().prefix;
#ifdef RAVELIN_SANITIZED
  // The sanitizers' runtime reads its options and the threads it checks through /proc.
  if (g_str_equal(GetParam().name, "named_temporaries")) {
    GTEST_SKIP() << "a sanitized run needs /proc";
  }
#endif
  // Tries the namespace options on a harmless command first. Where the system refuses them, the
  // test is skipped and not failed.
  if (!run({command[0], command[1], "true"}).exited ||
      run({command[0], command[1], "true"}).exit_status != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  const std::vector<std::string> files = {add("a.png", "png", 300, 200),
                                          add("b.jpg", "jpeg", 300, 200)};
  write_file(library() + "/broken.png", "\x89PNG\r\n\x1a\nbroken");
  ASSERT_EQ(run_cache({library()}).exit_status, 0);
  std::vector<std::string> leftovers;
  // Four names in three folders give twelve leftovers, the failure folder included, since records
  // are written there in the same manner.
  for (const std::string folder : {"normal", "large", kFailures}) {
    for (const std::string name : {".ravelin-cache-1-0.tmp", ".ravelin-cache-1-1.tmp",
                                   ".ravelin-1.tmp", ".ravelin-0123456789abcdef.tmp"}) {
      leftovers.push_back(cache_folder(folder) + "/" + name);
      write_file(leftovers.back(), "half a thumbnail");
    }
  }
  for (const std::string& file : files) {
    set_mtime(file, status_of(file).st_mtime + 10);  // so that each thumbnail is replaced
  }

  // The words are appended to the setting's own command. For the one that ends in a shell script
  // they become "$0" and "$@", so its "exec" starts the program with the arguments intact.
  command.insert(command.end(), {RAVELIN_CACHE_PATH, "--force", library()});
  const RunResult r = run(command, env());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // --force tries broken.png again in spite of its record, hence "1 failed" and not "failed
  // before". The four are two pictures in two sizes.
  EXPECT_NE(r.err.find("4 thumbnails made, 0 up to date, 1 failed"), std::string::npos) << r.err;
  for (const std::string& file : files) {
    expect_fresh_thumbnail(file, kSizes[1], 300, 200,
                           g_str_has_suffix(file.c_str(), ".png") ? "image/png" : "image/jpeg");
  }
  std::vector<std::string> temporaries;
  for (const std::string& file : cache_files(cache())) {
    // The entries read "folder/name", so "/." finds just the names that start with a dot. Both
    // lists are sorted because a folder is read in no particular order.
    if (file.find("/.") != std::string::npos) {
      temporaries.push_back(cache() + "/thumbnails/" + file);
    }
  }
  std::sort(temporaries.begin(), temporaries.end());
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(temporaries, leftovers) << "a temporary was left, or one was removed";

  // One leftover gets the present time and has to survive, as it could belong to a run still at
  // work; the others are made two hours old, beyond the one-hour limit.
  const std::string recent = leftovers.back();
  for (const std::string& leftover : leftovers) {
    set_mtime(leftover, leftover == recent ? time(nullptr) : time(nullptr) - 2 * 3600);
  }
  EXPECT_EQ(run_cache({"--clean", library()}).exit_status, 0);
  for (const std::string& leftover : leftovers) {
    EXPECT_EQ(g_file_test(leftover.c_str(), G_FILE_TEST_EXISTS), leftover == recent) << leftover;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RavelinCache, CacheLeftovers,
    testing::Values(
        // Process id 1; the cache entries are files without a name until linked.
        Confinement{"pid_namespace", {"unshare", "-Urpf"}},
        // No /proc to link an unnamed file through: named temporaries, renamed.
        Confinement{
            "named_temporaries",
            {"unshare", "-Urm", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""}}),
    [](const testing::TestParamInfo<Confinement>& info) { return info.param.name; });

TEST_F(CacheTest, AnEntryInTheWayIsThatFilesFailureAloneAndIsNotRecorded) {
  const std::string blocked = add("blocked.png", "png", 300, 200),
                    other = add("other.png", "png", 300, 200);
  const std::string entry = thumbnail(blocked, "normal");
  // A folder that is not empty takes the entry's place. Neither a rename onto it nor a plain
  // removal can get it out of the way.
  ASSERT_EQ(g_mkdir_with_parents((entry + "/inside").c_str(), 0700), 0);
  // The second run is the proof that nothing was recorded: with a record it would say "failed
  // before" and skip the file.
  for (int run_number = 0; run_number < 2; run_number++) {
    const RunResult r = run_cache({library()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("could not thumbnail '" + blocked + "': cannot write its cache entry '" +
                         entry + "'"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("failed before"), std::string::npos) << r.err;
  }
  // Only the "normal" entry is blocked; the same file's "large" thumbnail must still have been
  // made.
  expect_fresh_thumbnail(blocked, kSizes[1], 300, 200, "image/png");
  expect_fresh_thumbnail(other, kSizes[0], 300, 200, "image/png");
  EXPECT_FALSE(g_file_test(thumbnail(blocked, kFailures).c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(CacheTest, DryRunListsWhatWouldBeMadeAndMakesNothing) {
  const std::string file = add("ü ✓/a b.png", "png", 64, 64);
  add("done.png", "png", 64, 64);
  // Makes only the "normal" size of one file beforehand, so that the list below has to name just
  // the missing "large" for it and both sizes for the other.
  ASSERT_EQ(run_cache({"-s", "normal", library() + "/done.png"}).exit_status, 0);
  const RunResult r = run_cache({"--dry-run", library()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "large " + library() + "/done.png\nnormal,large " + file + "\n");
  EXPECT_FALSE(g_file_test(thumbnail(file, "normal").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(CacheTest, DryRunRecordsNoFailure) {
  // Its folder can be read by name, the file cannot: the path is too long for the kernel.
  const std::string folder_name(50, 'd'), file_name = std::string(250, 'f') + ".png";
  std::string deep = library();
  int folder = open(library().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Stops once another folder would no longer fit. The folder's path is then at least 4044 bytes
  // long with a PATH_MAX of 4096, and still usable, while the file's 254-byte name takes the whole
  // path beyond the limit.
  while (deep.size() + 1 + folder_name.size() < PATH_MAX - 1) {
    ASSERT_EQ(mkdirat(folder, folder_name.c_str(), 0755), 0);
    // Each level is made and opened relative to the one above it, so no call here has to pass the
    // long path to the kernel.
    const int inner = openat(folder, folder_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    folder = inner;
    deep += "/" + folder_name;
  }
  const int fd = openat(folder, file_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  close(fd);
  close(folder);
  // Checked only now so that a failed creation does not skip closing the folder's descriptor.
  ASSERT_GE(fd, 0);
  const std::string unopenable = deep + "/" + file_name;

  for (const bool folders_exist : {false, true}) {
    SCOPED_TRACE(folders_exist ? "cache folders made before" : "no cache folders");
    if (folders_exist) {
      // A run on a missing path fails with status 1 but makes the cache folders first, the failure
      // folder among them. The second pass can then tell "did not write" from "had nowhere to
      // write".
      ASSERT_EQ(run_cache({library() + "/nothing-here"}).exit_status, 1);
      ASSERT_TRUE(g_file_test(cache_folder(kFailures).c_str(), G_FILE_TEST_IS_DIR));
    }
    const RunResult r = run_cache({"--dry-run", library()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_FALSE(g_file_test(thumbnail(unopenable, kFailures).c_str(), G_FILE_TEST_EXISTS));
  }
}

TEST_F(CacheTest, FilesFailedForWantOfDescriptorsAreNotRecordedAsFailures) {
  std::vector<std::string> files;
  for (int i = 0; i < 30; i++) {
    files.push_back(add("f" + std::to_string(i) + ".png", "png", 16, 16));
  }
  // Thirty children at once need more descriptors than the sixteen allowed. The shell sets the
  // limit and then becomes the program, so the limit holds for the run alone.
  RunResult r = run(
      {"sh", "-c", "ulimit -n 16 && exec \"$0\" \"$@\"", RAVELIN_CACHE_PATH, "-j", "30", library()},
      env());
  // An ASSERT, because without this message the shortage did not occur and the checks after it
  // would prove nothing.
  ASSERT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
  for (const std::string& file : files) {
    EXPECT_FALSE(g_file_test(thumbnail(file, kFailures).c_str(), G_FILE_TEST_EXISTS)) << file;
  }
  r = run_cache({library()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.find("failed before"), std::string::npos) << r.err;
  for (const std::string& file : files) {
    EXPECT_TRUE(g_file_test(thumbnail(file, "normal").c_str(), G_FILE_TEST_EXISTS)) << file;
  }
}

// ---- refusals ----

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  const char* message;  // on standard error, or on standard output for status 0
};

class CacheUsage : public CacheTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(CacheUsage, AnswersAndMakesNothing) {
  const UsageCase& c = GetParam();
  std::vector<std::string> args = c.args;
  // The scratch folder exists only while a test runs, whereas the cases are written down
  // beforehand, so "LIBRARY" stands in for its path until here.
  for (std::string& arg : args) {
    arg = arg == "LIBRARY" ? library() : arg;
  }
  const RunResult r = run_cache(args);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_NE((c.exit_status == 0 ? r.out : r.err).find(c.message), std::string::npos)
      << r.out << r.err;
  // A refusal or an answer such as --version has to come before the cache is touched: not even its
  // top folder may exist.
  EXPECT_FALSE(g_file_test((cache() + "/thumbnails").c_str(), G_FILE_TEST_EXISTS));
}

INSTANTIATE_TEST_SUITE_P(
    RavelinCache, CacheUsage,
    testing::Values(
        UsageCase{"no_path", {}, 1, "no PATH given"},
        UsageCase{"unknown_size", {"--size", "huge", "LIBRARY"}, 1, "unknown size 'huge'"},
        UsageCase{"size_in_pixels", {"-s", "256", "LIBRARY"}, 1, "unknown size '256'"},
        UsageCase{"negative_jobs", {"--jobs", "-2", "LIBRARY"}, 1, "--jobs must be 1 or more"},
        UsageCase{"no_jobs", {"-j", "0", "LIBRARY"}, 1, "--jobs must be 1 or more"},
        UsageCase{"jobs_not_a_number", {"--jobs=many", "LIBRARY"}, 1, "--jobs must be 1 or more"},
        UsageCase{"unknown_option", {"--colour", "LIBRARY"}, 1, "Unknown option"},
        UsageCase{"version", {"--version"}, 0, "ravelin-cache " RAVELIN_VERSION "\n"},
        UsageCase{"version_with_a_path", {"--version", "LIBRARY"}, 0, "ravelin-cache "}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST_F(CacheTest, AMissingPathIsReportedAndTheOthersAreDone) {
  const std::string file = add("a.png", "png", 64, 64);
  const RunResult r = run_cache({library() + "/missing", file});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot read '" + library() + "/missing'"), std::string::npos) << r.err;
  expect_fresh_thumbnail(file, kSizes[0], 64, 64, "image/png");
}

TEST_F(CacheTest, ACacheThatCannotBeWrittenEndsTheRunWithStatusOne) {
  add("a.png", "png", 64, 64);
  // With a plain file in the place of the cache folder, no folder can be made beneath it, whatever
  // the permissions are.
  write_file(cache(), "a file where the cache should be");
  const RunResult r = run_cache({library()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot make the thumbnail folder '" + cache() + "/thumbnails/normal'"),
            std::string::npos)
      << r.err;
}

// ---- runs watched from outside ----

// The program started in the background, with its output thrown away.
GPid start_in_background(const std::vector<std::string>& argv, const Environment& env) {
  std::vector<char*> args = argument_array(argv);
  g_auto(GStrv) envp = environment_with(env);
  GPid pid = 0;
  g_autoptr(GError) error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child of the test, so callers can use
  // waitpid() on it, and have to. The output goes to /dev/null and not to a pipe, which nobody
  // would empty.
  EXPECT_TRUE(g_spawn_async(
      nullptr, args.data(), envp,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error))
      << (error != nullptr ? error->message : "");
  return pid;
}

// Processes whose environment holds `setting`: the program and every child of it.
std::vector<pid_t> processes_with(const std::string& setting) {
  std::vector<pid_t> found;
  for (const std::string& name : entries("/proc")) {
    // atoi() gives 0 for entries that are no process, such as "self", and the test for a positive
    // number below drops them.
    const pid_t pid = atoi(name.c_str());
    g_autofree char* environment = nullptr;
    gsize length = 0;
    // The environment is a list of strings that each end in a null. The length is therefore needed
    // to build the string, and the null appended to the setting makes the match end where the
    // value ends, so that "cache" does not match "cache2".
    const std::string path = "/proc/" + name + "/environ";
    if (pid > 0 && g_file_get_contents(path.c_str(), &environment, &length, nullptr) &&
        std::string(environment, length).find(setting + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// A field of /proc/PID/stat after the name: 1 the parent, 3 the session; for 0, the state,
// its letter.
long stat_field(pid_t pid, int field) {
  g_autofree char* stat = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr) ||
      strrchr(stat, ')') == nullptr) {
    return -1;
  }
  // The process name stands in parentheses and may itself contain spaces or ")", so counting
  // starts after the last ")". From "42 (a) b) S 7 42 42" the fields are S, 7, 42, 42: state,
  // parent, process group, session.
  g_auto(GStrv) fields = g_strsplit(strrchr(stat, ')') + 2, " ", -1);
  if (g_strv_length(fields) <= static_cast<guint>(field)) {
    return -1;
  }
  return field == 0 ? fields[0][0] : atol(fields[field]);
}

// The children that decode for the run: processes of the run in a session of their own.
std::vector<pid_t> children_of_the_run(GPid run, const std::string& cache) {
  std::vector<pid_t> children;
  // The marker finds all processes of the run, and the session tells them apart: those that share
  // the run's session are left out.
  for (const pid_t process : processes_with("XDG_CACHE_HOME=" + cache)) {
    if (process != run && stat_field(process, 3) != stat_field(run, 3)) {
      children.push_back(process);
    }
  }
  return children;
}

class CacheInterrupt : public CacheTest, public testing::WithParamInterface<int> {};

TEST_P(CacheInterrupt, StopsAtOnceLeavingNoTemporaryAndOnlyCompleteThumbnails) {
  const std::string png = quadrants_as("png", 2000, 1500);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; i++) {
    write_file(library() + "/photo " + std::to_string(i) + ".png", png);
  }
  const GPid pid = start_in_background({RAVELIN_CACHE_PATH, "--jobs", "2", library()}, env());
  const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // Waits for the first finished "large" thumbnail, so that the signal lands while work is under
  // way, and gives up after 60 seconds so that a run that makes nothing cannot hang the test.
  while (entries(cache_folder("large")).empty() && g_get_monotonic_time() < give_up) {
    g_usleep(1000);
  }
  kill(pid, GetParam());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The run has to end by the signal itself, not by an exit status, so that whoever started it, a
  // shell for instance, sees that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  EXPECT_EQ(processes_with("XDG_CACHE_HOME=" + cache()), std::vector<pid_t>{})
      << "children outlived the run";

  const std::vector<std::string> files = cache_files(cache());
  // A run that was not stopped would leave 600 thumbnails, two for each of the 300 pictures.
  EXPECT_LT(files.size(), 2u * kFiles) << "the run was not stopped in the middle";
  for (const std::string& file : files) {
    EXPECT_EQ(file.find("/."), std::string::npos) << "a temporary was left: " << file;
    const PngText text = read_png_text(cache() + "/thumbnails/" + file);
    // An incomplete PNG has no text, so its URI reads "(none)", which converts to no path. The
    // assertion below therefore catches half-written thumbnails too.
    g_autofree char* path = g_filename_from_uri(text["Thumb::URI"].c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr) << file;
    EXPECT_EQ(text["Thumb::MTime"], recorded_mtime(status_of(path))) << file;
    // The first letter tells the folder: "n" for "normal" with 128 pixels, otherwise "large" with
    // 256.
    EXPECT_EQ(std::max(text.width, text.height), file[0] == 'n' ? 128 : 256) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(RavelinCache, CacheInterrupt, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

class CacheJobs : public CacheTest, public testing::WithParamInterface<const char*> {};

TEST_P(CacheJobs, ByDefaultAsManyChildrenAtOnceAsProcessorsTheRunMayUse) {
  const std::string processors = GetParam();
  // The parameter is a processor list for taskset: "0" allows one processor, "0,1" two.
  const size_t allowed = processors.find(',') == std::string::npos ? 1 : 2;
  if (g_get_num_processors() < allowed) {
    GTEST_SKIP() << "fewer processors than " << processors;
  }
  const std::string png = quadrants_as("png", 2000, 1500);
  for (int i = 0; i < 16; i++) {
    write_file(library() + "/photo " + std::to_string(i) + ".png", png);
  }
  // taskset replaces itself with the program, so this process id is that of the run, as
  // children_of_the_run() needs.
  const GPid pid =
      start_in_background({"taskset", "-c", processors, RAVELIN_CACHE_PATH, library()}, env());
  size_t most = 0;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    // A child seen early in the look through /proc may be gone before a later one started:
    // only those still there at the end ran at once.
    std::vector<pid_t> children = children_of_the_run(pid, cache());
    const auto gone = [](pid_t child) {
      // A negative state means that the process has gone. A zombie has finished its work and only
      // waits to be reaped, so it does not count as running.
      const long state = stat_field(child, 0);
      return state < 0 || state == 'Z';
    };
    children.erase(std::remove_if(children.begin(), children.end(), gone), children.end());
    most = std::max(most, children.size());
  }
  // Equality checks both directions: the limit must not be exceeded, and it must have been reached
  // at some moment.
  EXPECT_EQ(most, allowed);
}

INSTANTIATE_TEST_SUITE_P(RavelinCache, CacheJobs, testing::Values("0", "0,1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.param[1] == '\0' ? "one_processor" : "two_processors";
                         });

// What is done to the run from outside says nothing of the file: the file is reported and
// counted, never recorded as failed, and the next run tries it again.
struct OutsideEvent {
  const char* name;
  void (*act)(GPid run, pid_t child);
  const char* reported;
};

// Longer than the child's allowance of twice its 2 s of processor time, while the child,
// its thumbnail larger than a pipe holds, waits for the run to read it.
void stop_the_run_past_the_deadline(GPid run, pid_t child) {
  kill(run, SIGSTOP);
  g_autofree char* stat = nullptr;
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  // Had the child finished before the stop, the deadline would pass with nothing waiting and the
  // test would prove nothing. The state follows the name's closing parenthesis, and "Z" marks a
  // child that has ended.
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &stat, nullptr, nullptr) &&
              strstr(stat, ") Z ") == nullptr)
      << "the child was done before the run was stopped";
  // Five seconds exceed the allowance of twice 2 seconds, which is 4.
  g_usleep(5 * G_USEC_PER_SEC);
  kill(run, SIGCONT);
}

// As the out-of-memory killer does.
void kill_the_child(GPid, pid_t child) {
  kill(child, SIGKILL);
}

class CacheOutsideEvent : public CacheTest, public testing::WithParamInterface<OutsideEvent> {};

TEST_P(CacheOutsideEvent, RecordsNoFailure) {
  // Noise: its PNG stays about as large as its pixels.
  g_autoptr(GdkPixbuf) noise = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1500, 1500);
  guchar* pixels = gdk_pixbuf_get_pixels(noise);
  for (gsize i = 0; i < gdk_pixbuf_get_byte_length(noise); i++) {
    pixels[i] = static_cast<guchar>(g_random_int());
  }
  const std::string file = library() + "/noise.png";
  write_file(file, encode(noise, "png"));
  const std::string errors = dir_.file("errors");
  // start_in_background() discards the standard error, so the shell sends it to a file first: "$0"
  // is that file and "$@" the command. Shell and prlimit each replace themselves with the next
  // program, so the process id stays that of the run.
  const GPid pid =
      start_in_background({"sh", "-c", "exec \"$@\" 2>\"$0\"", errors, "prlimit",
                           "--cpu=2:unlimited", RAVELIN_CACHE_PATH, "-s", "xx-large", library()},
                          env());
  std::vector<pid_t> children;
  // Ends either with a child found or with the run over and reaped; the assertion after it tells
  // the two apart.
  while (children.empty() && waitpid(pid, nullptr, WNOHANG) == 0) {
    children = children_of_the_run(pid, cache());
  }
  ASSERT_FALSE(children.empty()) << "the run ended before its child could be found";
  GetParam().act(pid, children[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  g_autofree char* said = nullptr;
  ASSERT_TRUE(g_file_get_contents(errors.c_str(), &said, nullptr, nullptr));
  EXPECT_NE(std::string(said).find(GetParam().reported), std::string::npos) << said;
  EXPECT_FALSE(g_file_test(thumbnail(file, kFailures).c_str(), G_FILE_TEST_EXISTS));

  // A record would make this run skip the file, so a thumbnail that exists now shows that the file
  // was tried afresh or had already been made.
  const RunResult again = run_cache({"-s", "xx-large", library()});
  EXPECT_EQ(again.err.find("failed before"), std::string::npos) << again.err;
  EXPECT_TRUE(g_file_test(thumbnail(file, "xx-large").c_str(), G_FILE_TEST_EXISTS));
}

INSTANTIATE_TEST_SUITE_P(
    RavelinCache, CacheOutsideEvent,
    testing::Values(OutsideEvent{"run_stopped", stop_the_run_past_the_deadline,
                                 "1 thumbnails made, 0 up to date, 0 failed"},
                    OutsideEvent{"child_killed", kill_the_child,
                                 "The decoding process ended by signal Killed"}),
    [](const testing::TestParamInfo<OutsideEvent>& info) { return info.param.name; });

// ---- a large tree ----

// 200,000 empty files, 1,000 a folder, as a large library is laid out; made once.
class CacheLargeTree : public testing::Test {
 protected:
  static constexpr int kFolders = 200, kFilesPerFolder = 1000;

  // Runs once for the suite, as making 200,000 files is slow. The tests share the tree and only
  // read it, but each has its own cache_, so neither finds thumbnails or records from the other.
  static void SetUpTestSuite() {
    tree_ = new ScratchDir;
    for (int f = 0; f < kFolders; f++) {
      char folder[16];
      snprintf(folder, sizeof folder, "f%03d", f);
      const std::string path = tree_->file(std::string("library/") + folder);
      g_mkdir_with_parents(path.c_str(), 0755);
      for (int i = 0; i < kFilesPerFolder; i++) {
        const int fd =
            open((path + "/e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
      }
    }
  }
  static void TearDownTestSuite() { delete tree_; }

  static std::string library() { return tree_->file("library"); }
  Environment env() const { return {{"XDG_CACHE_HOME", cache_.file("cache")}}; }

  static ScratchDir* tree_;
  ScratchDir cache_;
};

ScratchDir* CacheLargeTree::tree_ = nullptr;

TEST_F(CacheLargeTree, SigintDuringTheWalkEndsTheRunAtOnce) {
  const GPid pid = start_in_background({RAVELIN_CACHE_PATH, library()}, env());
  g_usleep(300000);
  // Makes sure that the signal comes during the walk: 0 means that the run is still going after
  // 300 ms.
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the walk was over before it was interrupted";
  const gint64 sent = g_get_monotonic_time();
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double seconds = (g_get_monotonic_time() - sent) / 1e6;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_LT(seconds, 0.5);
}

#ifndef RAVELIN_SANITIZED  // AddressSanitizer's quarantine grows with every allocation
// The peak resident memory of a run over the tree's first 10,000 files and over all 200,000.
TEST_F(CacheLargeTree, ResidentMemoryStaysFlatWhateverTheTreesSize) {
  long peak_kib[2] = {};
  for (const int folders : {10, kFolders}) {
    std::vector<std::string> args = {RAVELIN_CACHE_PATH, "--quiet"};
    for (int f = 0; f < folders; f++) {
      char folder[16];
      snprintf(folder, sizeof folder, "/f%03d", f);
      // Folders are passed one by one, so that the same tree serves for both measurements: 10
      // folders are 10,000 files.
      args.push_back(library() + folder);
    }
    const GPid pid = start_in_background(args, env());
    int status = 0;
    rusage usage = {};
    // wait4() hands over the resource use of this very process, with the peak resident memory in
    // KiB on Linux.
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The comparison serves as the index: 0 for the small run, 1 for the full tree.
    peak_kib[folders == kFolders] = usage.ru_maxrss;
  }
  // 3 MiB over 190,000 more files is about 16 bytes a file, less than keeping one path for each
  // would take.
  EXPECT_LT(peak_kib[1] - peak_kib[0], 3 * 1024)
      << "10,000 files: " << peak_kib[0] << " KiB, 200,000: " << peak_kib[1] << " KiB";
}
#endif

// The file is rewritten, bigger and with a new time, while the child that reads it is held
// still; the run must make the thumbnails of what the file is afterwards.
TEST_F(CacheTest, AFileThatChangesWhileReadIsThumbnailedAsItIsAfterwards) {
  const std::string file = add("changing.png", "png", 4000, 3000);
  bool caught = false;
  // Catching the child while it is alive is a race, so up to five attempts are made. Each starts
  // with the original picture and an empty cache.
  for (int attempt = 0; attempt < 5 && !caught; attempt++) {
    write_file(file, quadrants_as("png", 4000, 3000));
    run({"rm", "-rf", cache()});
    const GPid pid = start_in_background({RAVELIN_CACHE_PATH, "--jobs", "1", library()}, env());
    while (!caught && waitpid(pid, nullptr, WNOHANG) == 0) {
      for (const pid_t process : children_of_the_run(pid, cache())) {
        if (kill(process, SIGSTOP) == 0) {
          caught = true;
          const std::string bigger = quadrants_as("png", 3000, 4000);
          // "r+" writes into the existing file and neither truncates nor replaces it, so the
          // descriptor that the held child has open leads to the changed bytes.
          FILE* in_place = fopen(file.c_str(), "r+");
          ASSERT_NE(in_place, nullptr);
          fwrite(bigger.data(), 1, bigger.size(), in_place);
          fclose(in_place);
          // Moves the time by whole seconds, since a rewrite within the same second would leave
          // the recorded time unchanged.
          set_mtime(file, status_of(file).st_mtime + 10);
          kill(process, SIGCONT);
          break;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(caught) << "the child finished each time before it could be held";
  // The new picture is upright where the old one was wide, so width and height show which of the
  // two the thumbnail was made from.
  for (const SizeFolder& size : {kSizes[0], kSizes[1]}) {
    expect_fresh_thumbnail(file, size, 3000, 4000, "image/png");
  }
}

// ---- on a terminal ----

// The screen that a terminal shows after `output`: carriage returns, erasing to the end of
// the line and new lines, which is all the program may send.
std::vector<std::string> screen_after(const std::string& output) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < output.size(); i++) {
    if (output.compare(i, 3, "\033[K") == 0) {
      // Cuts the line at the cursor. The sequence is three bytes long: two are skipped here and
      // the third by the loop.
      lines.back().erase(column);
      i += 2;
    } else if (output[i] == '\r') {
      column = 0;
    } else if (output[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      EXPECT_NE(output[i], '\033') << "another control sequence: " << output.substr(i, 8);
      // Overwrites the character at the cursor, or appends at the end of the line. "abc", a
      // carriage return and "X" leave "Xbc"; with an erase before the "X" only "X" is left.
      lines.back().replace(std::min(column, lines.back().size()), 1, 1, output[i]);
      column++;
    }
  }
  // Output that ends in a newline leaves the cursor on an empty line, which is not counted as text
  // on the screen.
  if (lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// The program's standard error on a pseudo-terminal `columns` wide, as the terminal got it.
RunResult run_on_terminal(const std::vector<std::string>& args, int columns,
                          const Environment& env) {
  // The width is set from inside the pseudo-terminal, before the program starts and can ask for
  // it. The arguments pass through a shell there, so each one is quoted.
  std::string command = "stty cols " + std::to_string(columns) + " rows 20; exec";
  for (const std::string& arg : args) {
    g_autofree char* quoted = g_shell_quote(arg.c_str());
    command += std::string(" ") + quoted;
  }
  // script gives the command a terminal and with -e passes on its exit status. Standard output and
  // standard error both arrive in the result's "out".
  return run({"script", "-qec", command, "/dev/null"}, env);
}

TEST_F(CacheTest, OnATerminalOneProgressLineIsRedrawnThenClearedForTheSummary) {
  add("a.png", "png", 300, 200);
  add("b b/ü ✓ with a name much longer than the terminal is wide, to be cut at its front.png",
      "png", 300, 200);
  write_file(library() + "/broken.png", "\x89PNG\r\n\x1a\nbroken");
  const RunResult r = run_on_terminal({RAVELIN_CACHE_PATH, "--jobs", "1", library()}, 80, env());
  ASSERT_EQ(r.exit_status, 0) << r.out;

  // Every drawing of the progress line fits in 79 columns and keeps every count, the rate
  // and, once a file is done, the time left; the file's name gives way. The first one, at
  // least, names the file being worked on (between two files there may be none).
  g_auto(GStrv) drawings = g_strsplit(r.out.c_str(), "\r\033[K", -1);
  int naming_a_file = 0;
  // Starts at the second piece, since the first is whatever came before the first redraw.
  for (char** drawing = drawings + 1; *drawing != nullptr; drawing++) {
    if (g_str_has_prefix(*drawing, "ravelin-cache: ")) {
      continue;  // the summary, a failure's message
    }
    // One less than the 80 columns. Characters are counted, not bytes, as the name contains
    // letters of more than one byte.
    EXPECT_LE(g_utf8_strlen(*drawing, -1), 79) << *drawing;
    // The total carries a "+" while the walk may still find more files; without it, it must be 3.
    EXPECT_TRUE(g_regex_match_simple(
        "^([0-3])/([1-3]\\+|3) files, [0-9]+ made, [0-9]+ up to date, [01] failed, [0-9.]+ files/s"
        "(, [0-9:]+ left)?(, .*)?$",
        *drawing, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << *drawing;
    // The time left once the walk is over (no "+") and a file is done.
    EXPECT_EQ(strstr(*drawing, " left") != nullptr,
              (*drawing)[0] != '0' && strstr(*drawing, "+ files") == nullptr)
        << *drawing;
    // Accepts the short name in full, or a name cut at its front to "..." with its end kept. A
    // match adds 1 to the count.
    naming_a_file += g_regex_match_simple(", (.*/a\\.png|\\.\\.\\..*\\.png)$", *drawing,
                                          G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
  }
  EXPECT_GE(naming_a_file, 1) << r.out;
  const std::vector<std::string> screen = screen_after(r.out);
  // Just the failure's message and the summary may remain; a progress line that was not cleared
  // would add to them or stand in front of them.
  ASSERT_EQ(screen.size(), 2u) << r.out;
  EXPECT_TRUE(g_str_has_prefix(screen[0].c_str(), "ravelin-cache: could not thumbnail"))
      << screen[0];
  EXPECT_TRUE(g_str_has_prefix(screen[1].c_str(), "ravelin-cache: 3 of 3 files in 0:0"))
      << screen[1];
  EXPECT_NE(screen[1].find("4 thumbnails made, 0 up to date, 1 failed"), std::string::npos)
      << screen[1];
}

// Printed raw, the name would retitle the terminal, ring its bell and clear the screen.
TEST_F(CacheTest, AFileNameWithEscapeSequencesIsWrittenEscaped) {
  const std::string name = "a\033]2;owned\007\033[2J\x9b\xff.png";
  const std::string escaped = "a\\u001b]2;owned\\u0007\\u001b[2J\\x9b\\xff.png";
  write_file(library() + "/" + name, "\x89PNG\r\n\x1a\nbroken");
  add(name + ".jpg", "jpeg", 64, 64);

  const RunResult terminal =
      run_on_terminal({RAVELIN_CACHE_PATH, "-j", "1", library()}, 200, env());
  // --force, because the run on the terminal has recorded the broken file, and its message would
  // not be printed again otherwise. In the next run it puts files that are already done on the
  // list.
  const RunResult plain = run_cache({"--force", library()});
  const RunResult listed = run_cache({"--dry-run", "--force", library()});
  const RunResult cleaned = run_cache({"--clean", "--dry-run", library()});
  // The terminal's own line ends and the progress line's redrawing aside.
  std::string shown = terminal.out;
  for (const std::string redraw : {"\r\033[K", "\r\n"}) {
    for (size_t at; (at = shown.find(redraw)) != std::string::npos;) {
      shown.erase(at, redraw.size());
    }
  }
  for (const auto& [what, text] : {std::pair<const char*, std::string>{"standard error", plain.err},
                                   {"the dry run's list", listed.out},
                                   {"the terminal", shown}}) {
    EXPECT_NE(text.find(escaped), std::string::npos) << what << ": " << text;
    for (const char c : text) {
      // A newline is the only control character allowed, so an escape or a bell that came through
      // raw fails here even if the escaped name is present too.
      EXPECT_TRUE(c == '\n' || !g_ascii_iscntrl(c)) << what << ": " << text;
    }
  }
  // Both files still exist unchanged, so cleaning must find its way from the escaped URIs back to
  // these odd names and list nothing.
  EXPECT_EQ(cleaned.out, "");
}

}  // namespace
