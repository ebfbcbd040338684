// Frames and fields between the agent's processes, over a real pipe.
#include "privsep/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace orvek::privsep {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(Channel, FieldsGoThroughAFrameByteForByte) {
  const std::vector<std::string> cases[] = {
      {}, {""}, {"ok"}, {"{\"cpu\":1}", ""}, {std::string("a\0b\n", 4), std::string(70000, 'x'), "ñ"},
  };
  for (const auto& fields : cases) {
    Pipe p;
    std::vector<std::string_view> views(fields.begin(), fields.end());
    std::string payload = encodeFields(views);
    // A pipe holds 64 KiB: the reader runs beside the writer.
    std::optional<std::string> got;
    std::thread reader([&] {
      auto frame = readFrame(p.r);
      ASSERT_TRUE(frame);
      got = *frame;
    });
    ASSERT_TRUE(writeFrame(p.w, payload));
    reader.join();
    ASSERT_TRUE(got);
    auto decoded = decodeFields(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fields);
  }
}

TEST(Channel, EndsAndBrokenFramesAreToldApart) {
  {
    SCOPED_TRACE("closed between frames");
    Pipe p;
    p.closeWrite();
    auto frame = readFrame(p.r);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
  }
  {
    SCOPED_TRACE("closed inside a frame");
    Pipe p;
    uint32_t len = 10;
    ASSERT_EQ(::write(p.w, &len, sizeof len), 4);
    ASSERT_EQ(::write(p.w, "abc", 3), 3);
    p.closeWrite();
    EXPECT_FALSE(readFrame(p.r));
  }
  {
    SCOPED_TRACE("over the reader's limit");
    Pipe p;
    uint32_t len = 1000;
    ASSERT_EQ(::write(p.w, &len, sizeof len), 4);
    EXPECT_FALSE(readFrame(p.r, 999));
  }
  for (std::string_view bad : {std::string_view("\x05\0\0\0abc", 7), std::string_view("\x01\0", 2)}) {
    SCOPED_TRACE("a payload that is not a list of fields");
    EXPECT_FALSE(decodeFields(bad));
  }
}

}  // namespace
}  // namespace orvek::privsep
