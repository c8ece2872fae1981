// A private X display whose screen can change size: Xorg with the dummy
// video driver (no GPU), started on a display number it picks itself, with
// a configuration of its own in a scratch folder and no input devices.
// Its outputs DUMMY0 .. DUMMY15 take modes through xrandr as a real card's
// do (DUMMY0 starts at 1920 x 1080, the others off and without modes: give
// them one with `xrandr --addmode DUMMY1 1920x1080`), a mode change resizes
// the screen, and RandR monitors and the primary flag are honoured.
// DISPLAY points at it while the fixture lives (see xvfb.hpp). Xorg needs
// root; `start` gives nothing where it did not start.
//
//   if (!testing::XorgDummy::possible()) GTEST_SKIP() << "Xorg needs root";
//   auto x = testing::XorgDummy::start();
//   ASSERT_TRUE(x) << "Xorg did not start";
//
// Thread rules: as for Xvfb.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "xvfb.hpp"

namespace kivo_assist::testing {

class XorgDummy {
 public:
  // The modes every output knows.
  static constexpr const char* kModes =
      "  Modeline \"1920x1080\" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync\n"
      "  Modeline \"1280x1024\" 108.00 1280 1328 1440 1688 1024 1025 1028 1066 +hsync +vsync\n"
      "  Modeline \"1024x768\" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync\n";

  static std::unique_ptr<XorgDummy> start() {
    if (!possible()) return nullptr;
    char folder[] = "/tmp/ka-xorg-XXXXXX";
    if (!mkdtemp(folder)) return nullptr;
    std::unique_ptr<XorgDummy> x(new XorgDummy(folder));
    std::filesystem::create_directory(x->dir_ / "conf.d");
    std::ofstream(x->dir_ / "xorg.conf") << "Section \"ServerFlags\"\n"
                                            "  Option \"AutoAddDevices\" \"false\"\n"
                                            "  Option \"AutoEnableDevices\" \"false\"\n"
                                            "EndSection\n"
                                            "Section \"Device\"\n"
                                            "  Identifier \"card\"\n"
                                            "  Driver \"dummy\"\n"
                                            "  VideoRam 65536\n"
                                            "EndSection\n"
                                            "Section \"Monitor\"\n"
                                            "  Identifier \"monitor\"\n"
                                            "  HorizSync 5.0-1000.0\n"
                                            "  VertRefresh 5.0-200.0\n"
                                         << kModes
                                         << "EndSection\n"
                                            "Section \"Screen\"\n"
                                            "  Identifier \"screen\"\n"
                                            "  Device \"card\"\n"
                                            "  Monitor \"monitor\"\n"
                                            "  DefaultDepth 24\n"
                                            "  SubSection \"Display\"\n"
                                            "    Depth 24\n"
                                            "    Modes \"1920x1080\" \"1280x1024\" \"1024x768\"\n"
                                            "    Virtual 3840 1080\n"
                                            "  EndSubSection\n"
                                            "EndSection\n";
    x->server_ = Xvfb::start_server(
        "Xorg", {"-config", (x->dir_ / "xorg.conf").string(), "-configdir", (x->dir_ / "conf.d").string(),
                 "-logfile", (x->dir_ / "xorg.log").string()});
    if (!x->server_) return nullptr;
    return x;
  }

  static bool possible() { return geteuid() == 0; }

  ~XorgDummy() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  const std::string& display() const { return server_->display(); }

 private:
  explicit XorgDummy(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::unique_ptr<Xvfb> server_;
};

}  // namespace kivo_assist::testing
