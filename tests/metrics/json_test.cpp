/*
 * Checks the JSON encoding of a metrics record against exact text and against a second parser. One
 * hand-filled record goes through the compact and the indented encoder, and a nearly untouched one
 * shows what unset fields become. A real that JSON cannot express has to fail both encoders.
 * Because the texts are compared byte by byte, key order, number format and escapes are all part
 * of what is tested.
 */
#include "metrics/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/writer.h"
#include "support/zero_record.h"

namespace orvek::metrics {
namespace {

// Fills each list and picks values at the edges of their types, so that a narrowed or reformatted
// number changes the text.
Metricas fullRecord() {
  Metricas m;
  m.Hostname = "web-01";
  m.OS = "linux ubuntu 22.04";
  m.Arch = "amd64";
  // The largest 64-bit unsigned value; passing through a double would round it to
  // 18446744073709551616.
  m.Uptime = 18446744073709551615ull;
  m.UptimeStr = "1d 1h 1m";
  m.RAM = {15.5, 6.25, 9.25, 40.32};
  // Whole reals are written without a fraction, so this total appears as 2, not 2.0.
  m.Swap = {2, 0, 0};
  m.CPU = {8, 12.3};
  // The lists start absent, so the first append has to create one; the second entry brings in the
  // separating comma.
  appendTo(m.Discos, DiscoInfo{467.89, 120.5, 347.39, 25.75, "/"});
  appendTo(m.Discos, DiscoInfo{0.01, 0, 0.01, 0, "/mnt/a b"});
  m.LoadAvg = {0.5, 1.25, 16};
  appendTo(m.Red, RedInfo{"eth0", 1024.5, 2048.75, 18446744073709551615ull, 7});
  m.TCPConns = -3;
  appendTo(m.TopProcs, ProcesoInfo{-2147483647 - 1, "a<b>&c", 150.5, 99.99});
  m.ReportadoEn = "2024-05-06T07:08:09Z";
  return m;
}

TEST(JsonRecord, FullRecordCompactAndIndented) {
  // The adjacent raw strings join into one line, and their backslashes are literal, so the escapes
  // stand here just as the encoder writes them.
  const std::string compact =
      R"({"hostname":"web-01","os":"linux ubuntu 22.04","arch":"amd64","uptime_seg":18446744073709551615,)"
      R"("uptime":"1d 1h 1m","ram":{"total_gb":15.5,"usado_gb":6.25,"libre_gb":9.25,"porcentaje":40.32},)"
      R"("swap":{"total_gb":2,"usado_gb":0,"porcentaje":0},"cpu":{"nucleos":8,"porcentaje":12.3},)"
      R"("discos":[{"total_gb":467.89,"usado_gb":120.5,"libre_gb":347.39,"porcentaje":25.75,"ruta":"/"},)"
      R"({"total_gb":0.01,"usado_gb":0,"libre_gb":0.01,"porcentaje":0,"ruta":"/mnt/a b"}],)"
      R"("load_avg":{"load1":0.5,"load5":1.25,"load15":16},)"
      R"("red":[{"interface":"eth0","bytes_env_mb":1024.5,"bytes_rec_mb":2048.75,)"
      R"("pkt_env":18446744073709551615,"pkt_rec":7}],"tcp_conns":-3,)"
      R"("top_procs":[{"pid":-2147483648,"nombre":"a\u003cb\u003e\u0026c","cpu":150.5,"ram_mb":99.99}],)"
      R"("reportado_en":"2024-05-06T07:08:09Z"})";
  // Line breaks and the two-space steps inside this raw string are expected output; reformatting
  // it breaks the comparison.
  const std::string indented = R"({
  "hostname": "web-01",
  "os": "linux ubuntu 22.04",
  "arch": "amd64",
  "uptime_seg": 18446744073709551615,
  "uptime": "1d 1h 1m",
  "ram": {
    "total_gb": 15.5,
    "usado_gb": 6.25,
    "libre_gb": 9.25,
    "porcentaje": 40.32
  },
  "swap": {
    "total_gb": 2,
    "usado_gb": 0,
    "porcentaje": 0
  },
  "cpu": {
    "nucleos": 8,
    "porcentaje": 12.3
  },
  "discos": [
    {
      "total_gb": 467.89,
      "usado_gb": 120.5,
      "libre_gb": 347.39,
      "porcentaje": 25.75,
      "ruta": "/"
    },
    {
      "total_gb": 0.01,
      "usado_gb": 0,
      "libre_gb": 0.01,
      "porcentaje": 0,
      "ruta": "/mnt/a b"
    }
  ],
  "load_avg": {
    "load1": 0.5,
    "load5": 1.25,
    "load15": 16
  },
  "red": [
    {
      "interface": "eth0",
      "bytes_env_mb": 1024.5,
      "bytes_rec_mb": 2048.75,
      "pkt_env": 18446744073709551615,
      "pkt_rec": 7
    }
  ],
  "tcp_conns": -3,
  "top_procs": [
    {
      "pid": -2147483648,
      "nombre": "a\u003cb\u003e\u0026c",
      "cpu": 150.5,
      "ram_mb": 99.99
    }
  ],
  "reportado_en": "2024-05-06T07:08:09Z"
})";
  const Metricas m = fullRecord();
  auto c = toJson(m);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(*c, compact);
  auto i = toJsonIndented(m);
  ASSERT_TRUE(i.has_value()) << i.error().message;
  EXPECT_EQ(*i, indented);
}

// Numbers left alone are written as zero and absent lists as null, with no key dropped. The core
// count and the time are not passed to zeroRecordJson, so they must match the ones in its text.
TEST(JsonRecord, FreshRecordWritesEveryKeyAndNullLists) {
  Metricas m;
  m.OS = "linux";
  m.Arch = "amd64";
  m.CPU.Nucleos = 4;
  m.ReportadoEn = "2024-05-06T07:08:09Z";
  auto c = toJson(m);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, testing::zeroRecordJson("linux", "amd64"));
}

TEST(JsonRecord, NonFiniteRealFailsTheWholeEncoding) {
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    Metricas m;
    // The bad value sits inside a list entry, so the error has to travel up through the list to
    // fail the whole record.
    appendTo(m.TopProcs, ProcesoInfo{1, "x", bad, 0});
    EXPECT_FALSE(toJson(m).has_value());
    EXPECT_FALSE(toJsonIndented(m).has_value());
    std::string out;
    EXPECT_FALSE(orvek::json::appendReal(out, bad).has_value());
  }
}

// The parsed values are compared without regard to key order, which the exact texts above cover.
// Indenting works on finished JSON text, so it must leave string contents such as the space in
// "/mnt/a b" alone.
TEST(JsonIndent, ParsesBackToTheSameValue) {
  auto c = toJson(fullRecord());
  ASSERT_TRUE(c.has_value());
  const std::string indented = json::indent(*c);
  EXPECT_EQ(nlohmann::json::parse(indented), nlohmann::json::parse(*c));
  EXPECT_NE(indented.back(), '\n');
}

}  // namespace
}  // namespace orvek::metrics
