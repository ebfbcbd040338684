// Kept handles and the resolver's configuration: a change of the file that
// the pool watches, however it is made, closes the handles that were made
// before it, waiting or lent out, and the next heartbeat opens a new
// connection (whose handle reads the file afresh).
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "clock/clock.h"
#include "http/connection_pool.h"
#include "http/post_helpers.h"
#include "support/http_server.h"
#include "support/subprocess.h"

namespace orvek::testing {
namespace {

using http::ConnectionPool;
using http::TransferHandle;

// A handle as a call makes one after take() found none.
TransferHandle lend(ConnectionPool& pool) {
  // An empty result means the pool had nothing to lend. The new handle is unknown to the pool
  // until the test gives it back.
  TransferHandle h = pool.take();
  if (!h) h.reset(curl_easy_init());
  return h;
}

// Sets access and modification time to a whole second, so that two writes can end with equal
// times. A failed assertion leaves only this helper, not the test that called it.
void setModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ResolverChange, ClosesWaitingHandlesWhateverTheWayOfTheChange) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> before, change;
    // Whether the handle that waited during the change must still be there afterwards.
    bool kept;
  };
  const auto conf = [](const TempDir& d) { return d.file("resolv.conf"); };
  // The fixed time lets each case vary size, time or file identity on its own.
  const auto initial = [&](const TempDir& d) {
    d.write("resolv.conf", "nameserver 192.0.2.1\n");
    setModified(conf(d), 1700000000);
  };
  const Case cases[] = {
      {"untouched", initial, [](const TempDir&) {}, true},
      {"read, and written again unchanged", initial,
       [&](const TempDir& d) {
         // Size and modification time end as they were, so the handle must stay.
         d.write("resolv.conf", "nameserver 192.0.2.1\n");
         setModified(conf(d), 1700000000);
       },
       true},
      {"rewritten in place, another size", initial,
       [&](const TempDir& d) {
         // One byte more, 22 against 21, with the time put back: only the size tells.
         d.write("resolv.conf", "nameserver 192.0.2.10\n");
         setModified(conf(d), 1700000000);
       },
       false},
      {"rewritten in place, same size, later", initial,
       [&](const TempDir& d) {
         // Still 21 bytes, so only the time, one second later, tells.
         d.write("resolv.conf", "nameserver 192.0.2.2\n");
         setModified(conf(d), 1700000001);
       },
       false},
      {"replaced by a rename, same size and time", initial,
       [&](const TempDir& d) {
         // Both files exist until the rename, so their inodes differ while size and time agree.
         d.write("new", "nameserver 192.0.2.2\n");
         setModified(d.file("new"), 1700000000);
         ASSERT_EQ(std::rename(d.file("new").c_str(), conf(d).c_str()), 0);
       },
       false},
      {"removed", initial, [&](const TempDir& d) { std::filesystem::remove(conf(d)); }, false},
      {"made where there was none", [](const TempDir&) {}, initial, false},
      {"a link pointed at another file",
       [&](const TempDir& d) {
         // The same text in both files: what changes is the file that the link leads to.
         d.write("stub-a", "nameserver 127.0.0.53\n");
         d.write("stub-b", "nameserver 127.0.0.53\n");
         std::filesystem::create_symlink("stub-a", conf(d));
       },
       [&](const TempDir& d) {
         std::filesystem::remove(conf(d));
         std::filesystem::create_symlink("stub-b", conf(d));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.before(dir);
    ConnectionPool pool(orvek::clock::systemClock(), std::chrono::seconds(90), conf(dir));
    TransferHandle h = lend(pool);
    // Kept for comparison only, since the handle behind it may be closed by then.
    void* const made = h.get();
    pool.give(std::move(h));
    ASSERT_EQ(pool.idle(), 1u);
    c.change(dir);
    // Calls take() and not lend(), which would fill an empty result with a new handle and hide
    // that the old one was closed.
    TransferHandle again = pool.take();
    EXPECT_EQ(again.get(), c.kept ? made : nullptr);
    // Holds in both outcomes: a kept handle is now lent out, a closed one is gone.
    EXPECT_EQ(pool.idle(), 0u);
  }
}

TEST(ResolverChange, HandleLentBeforeTheChangeIsClosedWhenItComesBack) {
  TempDir dir;
  dir.write("resolv.conf", "nameserver 192.0.2.1\n");
  ConnectionPool pool(orvek::clock::systemClock(), std::chrono::seconds(90), dir.file("resolv.conf"));
  TransferHandle early = lend(pool);
  dir.write("resolv.conf", "nameserver 192.0.2.200\n");
  // Another call sees the change first and is lent a handle made after it.
  TransferHandle late = lend(pool);
  // Given back before the later handle, so that the idle count speaks of this one alone.
  pool.give(std::move(early));
  EXPECT_EQ(pool.idle(), 0u) << "a handle with the old name servers is not kept";
  void* const made = late.get();
  pool.give(std::move(late));
  EXPECT_EQ(pool.take().get(), made) << "one made after the change is";
}

TEST(ResolverChange, NextHeartbeatOpensANewConnection) {
  TempDir dir;
  dir.write("resolv.conf", "nameserver 192.0.2.1\n");
  HttpServer server;
  ConnectionPool pool(orvek::clock::systemClock(), std::chrono::seconds(90), dir.file("resolv.conf"));
  http::HttpOptions http;
  http.pool = &pool;
  const auto send = [&] {
    auto r = sendTo(server.url(), http);
    ASSERT_TRUE(r) << r.error().message;
  };
  send();
  send();
  // Shows that the two calls shared a connection; without that, the count of 2 below would not
  // point to the change.
  ASSERT_EQ(server.connections(), 1u);
  dir.write("resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  send();
  send();
  // One connection before the change and one after it; a pool that kept closing handles after the
  // change would reach 3.
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace orvek::testing
