// Device names a client may give for ALSA capture, and the plugin
// definitions it may not (ALSA would build them: the file plugin writes
// where it is told, others run commands or read other files).
#include <string>

#include <gtest/gtest.h>

#include "capture_device_name.h"

namespace velmora {
namespace asr {
namespace {

TEST(CaptureDeviceName, OnlyNamesOfCaptureDevicesAreTaken) {
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"default", true},
      {"testmic", true},
      {"sys_default2", true},
      {"hw:0", true},
      {"hw:0,0", true},
      {"hw:1,0,3", true},
      {"plughw:0,0", true},
      {"hw:CARD=PCH,DEV=0", true},
      {"plughw:CARD=Generic,DEV=0,SUBDEV=1", true},
      {"hw:PCH", true},
      {"", false},
      {"file:FILE=/tmp/x,FORMAT=raw", false},
      {"file:/tmp/x", false},
      {"plug:{slave {pcm \"file:/tmp/x\"}}", false},
      {"{type file file /tmp/x}", false},
      {"hw:$HOME", false},
      {"hw:0,0,0,0", false},
      {"hw:", false},
      {"hw:0,", false},
      {"hw:,0", false},
      {"hw:CARD=PCH,FILE=/tmp/x", false},
      {"hw:CARD=", false},
      {"hw:0 0", false},
      {"dsnoop:0", false},
      {"default:0", false},
      {"../default", false},
      {"pulse\n", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
  };
  for (const auto &c : cases) EXPECT_EQ(IsCaptureDeviceName(c.name), c.taken) << c.name;
}

}  // namespace
}  // namespace asr
}  // namespace velmora
