// The host application found for a real executable copied into a login
// item's bundle tree, and Info.plist values read by a stand-in of the
// property-list tool that reads the XML file itself.
#include "base/tcc.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"

namespace kivo_assist::tcc {
namespace {

namespace fs = std::filesystem;

// Builds a fresh Host.app/Contents tree in the temp directory, named with the process id so that
// concurrent test processes do not share it. The tree is removed both before and after each test.
class HostBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ka-host-" + std::to_string(::getpid()));
    // Clears anything left behind by an earlier run that had the same process id.
    fs::remove_all(root_);
    host_ = root_ / "Host.app";
    fs::create_directories(host_ / "Contents");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes Contents/Info.plist, placing the given key and value entries inside a standard XML
  // plist dict.
  void write_plist(const std::string& dict) {
    testing::write_file((host_ / "Contents" / "Info.plist").string(),
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\"><dict>" +
                            dict + "</dict></plist>\n");
  }
  fs::path root_;
  fs::path host_;
};

TEST_F(HostBundle, AnExecutableCopiedIntoALoginItemFindsItsHost) {
  fs::path macos = host_ / "Contents/Library/LoginItems/Helper.app/Contents/MacOS";
  fs::create_directories(macos);
  // A real executable file is copied, so that fs::canonical below can resolve the path.
  fs::copy_file("/bin/true", macos / "helper");
  // Both sides are canonicalised, so any symlink in the temp path is spelled the same way in the
  // comparison at 226.
  auto found = containing_app(fs::canonical(macos / "helper").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(host_).string());
}

TEST_F(HostBundle, ReadsPlistValuesThroughTheTool) {
  write_plist(
      "<key>CFBundleIdentifier</key><string>  example.host  </string>"
      "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
      "<array><string>kivohost</string></array></dict></array>"
      "<key>Blank</key><string> \t </string>");
  process_runner::Recording fake;
  // Any call to /usr/bin/plutil now runs the Python oracle instead of the real tool, reading the
  // XML written above.
  fake.stand_in("/usr/bin/plutil", {KA_PYTHON, testing::oracle_path("plutil.py")});
  EXPECT_EQ(plist_value(host_.string(), "CFBundleURLTypes.0.CFBundleURLSchemes.0", fake), "kivohost");
  // The value stored with spaces around it comes back trimmed.
  EXPECT_EQ(plist_value(host_.string(), "CFBundleIdentifier", fake), "example.host");
  EXPECT_EQ(plist_value(host_.string(), "Missing", fake), std::nullopt);
  // A key that is missing and a value made only of blanks both give nothing.
  EXPECT_EQ(plist_value(host_.string(), "Blank", fake), std::nullopt);
  // The first call must be plutil -extract with the key path, raw output and the bundle's
  // Info.plist path, and true as the last field.
  EXPECT_EQ(fake.calls().front(),
            (process_runner::Recording::Call{
                "/usr/bin/plutil",
                {"-extract", "CFBundleURLTypes.0.CFBundleURLSchemes.0", "raw", (host_ / "Contents/Info.plist").string()},
                true}));
}

}  // namespace
}  // namespace kivo_assist::tcc
