// SPDX-License-Identifier: MIT
// "trash" and "recent" inputs against the real gvfs back ends, in a private D-Bus session
// whose home, data and runtime folders are a scratch folder.
#include "helpers.h"

namespace {

using namespace ravelin_test;

class VfsInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_mkdir(dir_.file("data").c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir(dir_.file("run").c_str(), 0700), 0);
    g_autoptr(GdkPixbuf) image = make_quadrants(300, 200);
    write_file(dir_.file("photo.png"), encode(image, "png"));
  }

  // Runs `script` under sh in a fresh session bus; $1 is the scratch folder and
  // `ravelin URI` inside it leaves the program's outputs and status in that folder.
  RunResult in_session(const std::string& script) {
    const std::string prelude =
        "T=$1 R=$2\n"
        "ravelin() { \"$R\" -s 64 \"$1\" \"$T/thumb.png\" >\"$T/stdout\" 2>\"$T/stderr\" "
        "&& echo 0 >\"$T/status\" || echo $? >\"$T/status\"; }\n";
    return run({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + dir_.path(),
                "XDG_DATA_HOME=" + dir_.file("data"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                "dbus-run-session", "--", "sh", "-c", "set -e\n" + prelude + script, "sh",
                dir_.path(), RAVELIN_PATH});
  }

  std::string read(const std::string& name) {
    g_autofree char* contents = nullptr;
    if (!g_file_get_contents(dir_.file(name).c_str(), &contents, nullptr, nullptr)) {
      return "(missing)";
    }
    return contents;
  }

  void expect_thumbnail_of_photo() {
    EXPECT_EQ(read("status"), "0\n") << read("stderr");
    EXPECT_EQ(read("stderr"), "");
    g_autoptr(GdkPixbuf) thumb = read_image(dir_.file("thumb.png"));
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(thumb), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(thumb), 43);
    EXPECT_STREQ(gdk_pixbuf_get_option(thumb, "tEXt::Thumb::Image::Width"), "300");
  }

  ScratchDir dir_;
};

TEST_F(VfsInput, TrashUriStandsForTheTrashedFile) {
  const RunResult r = in_session(
      "gio trash \"$T/photo.png\"\n"
      "ravelin trash:///photo.png\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(g_file_test(dir_.file("photo.png").c_str(), G_FILE_TEST_EXISTS));
  expect_thumbnail_of_photo();
}

// GVfs's client starts threads and connects to the session bus; that stays in a child
// process, so that confinement binds every thread of the process that decodes.
TEST_F(VfsInput, TrashUriIsResolvedWithoutThreadsInTheDecodingProcess) {
  const RunResult r = in_session(
      "gio trash \"$T/photo.png\"\n"
      "export G_MESSAGES_DEBUG=all\n"
      "ravelin trash:///photo.png\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read("status"), "0\n") << read("stderr");
  const std::string out = read("stdout");
  EXPECT_NE(out.find("Confinement: Landlock ABI"), std::string::npos) << out;
  EXPECT_EQ(out.find("other threads"), std::string::npos) << out;
}

TEST_F(VfsInput, RecentUriStandsForTheBookmarkedFile) {
  g_autofree char* uri = g_filename_to_uri(dir_.file("photo.png").c_str(), nullptr, nullptr);
  const std::string stamp = "2024-01-01T00:00:00Z";
  write_file(dir_.file("data/recently-used.xbel"),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<xbel version=\"1.0\" "
             "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
             "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "<bookmark href=\"" +
                 std::string(uri) + "\" added=\"" + stamp + "\" modified=\"" + stamp +
                 "\" visited=\"" + stamp +
                 "\"><info><metadata owner=\"http://freedesktop.org\">"
                 "<mime:mime-type type=\"image/png\"/><bookmark:applications>"
                 "<bookmark:application name=\"test\" exec=\"test %u\" modified=\"" +
                 stamp +
                 "\" count=\"1\"/></bookmark:applications></metadata></info></bookmark>\n"
                 "</xbel>\n");
  const RunResult r = in_session(
      "uri=$(gio list -u recent:///)\n"
      "echo \"$uri\" >\"$T/recent-uri\"\n"
      "ravelin \"$uri\"\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read("recent-uri").rfind("recent:///", 0), 0u) << read("recent-uri");
  expect_thumbnail_of_photo();
}

TEST_F(VfsInput, TrashUriWithoutTargetIsReportedAloneAsHavingNoPath) {
  const RunResult r = in_session("ravelin trash:///not-in-the-trash.png\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read("status"), "1\n");
  EXPECT_EQ(read("stdout"), "");
  const std::string err = read("stderr");
  const std::vector<std::string> lines = warnings(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_NE(lines[0].find("Could not get file path for trash:///not-in-the-trash.png"),
            std::string::npos);
  // Nothing but that one report (GLib frames it with blank lines).
  EXPECT_EQ(err.substr(err.find_first_not_of('\n'),
                       err.find_last_not_of('\n') + 1 - err.find_first_not_of('\n')),
            lines[0]);
  EXPECT_FALSE(g_file_test(dir_.file("thumb.png").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
