#include "hprof/hprof.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vl::hprof {
namespace {

// Writes small HPROF streams byte by byte, so each test shows the records it is about.
class Dump {
 public:
  explicit Dump(int id_size = 8, uint64_t ms = 0, std::string version = "JAVA PROFILE 1.0.2")
      : id_(id_size) {
    out_ = version;
    out_.push_back('\0');
    U4(static_cast<uint32_t>(id_size));
    U4(static_cast<uint32_t>(ms >> 32));
    U4(static_cast<uint32_t>(ms));
  }

  Dump& String(uint64_t id, std::string_view text) {
    Record(0x01, [&](Dump& b) {
      b.ID(id);
      b.out_ += text;
    });
    return *this;
  }
  Dump& LoadClass(uint64_t cls, uint64_t name_id) {
    Record(0x02, [&](Dump& b) {
      b.U4(1);
      b.ID(cls);
      b.U4(0);
      b.ID(name_id);
    });
    return *this;
  }
  // A HEAP DUMP SEGMENT holding the sub-records that `body` writes.
  template <class F>
  Dump& Segment(F body) {
    Record(0x1C, body);
    return *this;
  }

  void Instance(uint64_t cls, uint32_t bytes) {
    U1(0x21);
    ID(next_obj_++);
    U4(0);
    ID(cls);
    U4(bytes);
    out_.append(bytes, '\0');
  }
  void ObjectArray(uint64_t cls, uint32_t n) {
    U1(0x22);
    ID(next_obj_++);
    U4(0);
    U4(n);
    ID(cls);
    out_.append(static_cast<size_t>(n) * id_, '\0');
  }
  void PrimArray(uint8_t type, uint32_t n, int width) {
    U1(0x23);
    ID(next_obj_++);
    U4(0);
    U4(n);
    U1(type);
    if (width > 0) out_.append(static_cast<size_t>(n) * width, '\0');
  }
  void Root(uint8_t tag, int extra) {
    U1(tag);
    ID(1);
    out_.append(extra, '\0');
  }

  void U1(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U2(uint16_t v) {
    U1(v >> 8);
    U1(v & 0xff);
  }
  void U4(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) U1((v >> s) & 0xff);
  }
  void ID(uint64_t v) {
    for (int s = (id_ - 1) * 8; s >= 0; s -= 8) U1((v >> s) & 0xff);
  }
  // A record of any tag whose length is computed from what `body` writes.
  template <class F>
  void Record(uint8_t tag, F body) {
    U1(tag);
    U4(0);
    size_t at = out_.size();
    U4(0);
    body(*this);
    uint32_t len = static_cast<uint32_t>(out_.size() - at - 4);
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
  }

  const std::string& bytes() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  int id_;
  uint64_t next_obj_ = 1000;
  std::string out_;
};

// A source over a string that hands out at most `chunk` bytes per read, to cross buffer edges.
Source FromString(const std::string& s, size_t chunk = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos, chunk](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, chunk, s.size() - *pos});
    std::memcpy(buf, s.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// A source at offsets over a string, handing out at most `chunk` bytes per read.
ReadAt AtString(const std::string& s, size_t chunk = 7) {
  return [&s, chunk](char* buf, size_t n, int64_t at) -> Result<size_t> {
    size_t from = std::min(static_cast<size_t>(at), s.size());
    size_t take = std::min({n, chunk, s.size() - from});
    std::memcpy(buf, s.data() + from, take);
    return take;
  };
}

std::string Answer(const Result<Summary>& r) {
  if (!r) return "error: " + r.error().message();
  Summary s = *r;
  s.ElapsedMs = 0;
  return json::Write(JsonEncode(s));
}

// Parses as a stream and at offsets with `threads` segment threads, expects the same answer
// from both and returns the stream's.
Result<Summary> ParseBoth(const std::string& s, Limits l = {}, size_t chunk = 7, int threads = 2) {
  auto streamed = Parse(FromString(s, chunk), l);
  l.threads = threads;
  auto at = ParseAt(AtString(s, chunk), l);
  EXPECT_EQ(Answer(streamed), Answer(at)) << "threads " << threads << ", chunk " << chunk;
  return streamed;
}

Result<Summary> ParseString(const std::string& s, Limits l = {}) { return ParseBoth(s, l); }

const ClassStat* Find(const Summary& s, std::string_view name) {
  for (const auto& c : s.Top) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

TEST(Parse, RefusesWhatIsNotADump) {
  std::string pad70(70, 'x');
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "hprof: not a heap dump (no header)"},
      {"JAVA PROF", "hprof: not a heap dump (no header)"},
      {"hello, this is a plain text file that is longer than sixty-four bytes\n",
       "hprof: not a heap dump (header is not a version string)"},
      {pad70, "hprof: not a heap dump (header is not a version string)"},
      {std::string("GIF89a\"x\0", 9), "hprof: not a heap dump (header says \"GIF89a\\\"x\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseString(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  // A 64-byte version string is still read as one; the 65th byte without a zero is not.
  std::string v64 = "JAVA PROFILE" + std::string(52, '.');
  EXPECT_TRUE(ParseString(Dump(8, 0, v64).bytes()));
  auto r = ParseString(Dump(8, 0, v64 + ".").bytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hprof: not a heap dump (header is not a version string)");
}

TEST(Parse, FormatErrors) {
  std::string id5 = Dump(4).bytes();
  id5[19 + 3] = 5;  // identifier size after "JAVA PROFILE 1.0.2\0"
  auto e = ParseString(id5);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "hprof: unsupported identifier size 5");

  struct Case {
    std::string name;
    std::function<void(Dump&)> write;
    std::string err;
  } cases[] = {
      {"short string record", [](Dump& d) { d.Record(0x01, [](Dump& b) { b.U4(7); }); },
       "hprof: malformed string record"},
      {"unknown sub-record", [](Dump& d) { d.Segment([](Dump& b) { b.U1(0xab); }); },
       "hprof: unknown heap dump sub-record 0xAB"},
      {"array of unknown type", [](Dump& d) { d.Segment([](Dump& b) { b.PrimArray(3, 5, 0); }); },
       "hprof: negative length -5"},
      {"class dump with unknown constant type",
       [](Dump& d) {
         d.Segment([](Dump& b) {
           b.U1(0x20);
           b.ID(1);
           b.U4(0);
           for (int i = 0; i < 6; ++i) b.ID(0);
           b.U4(16);
           b.U2(1);  // one constant-pool entry of type 3
           b.U2(0);
           b.U1(3);
         });
       },
       "hprof: negative length -1"},
      {"sub-record past its record's end",
       [](Dump& d) {
         // The segment claims 5 bytes but its instance takes more: the parse must not carry on
         // reading the rest as if it were records.
         d.U1(0x1C);
         d.U4(0);
         d.U4(5);
         d.Instance(42, 16);
       },
       "hprof: heap dump sub-record runs past the end of its record"},
  };
  for (const auto& c : cases) {
    Dump d(8);
    c.write(d);
    auto r = ParseString(d.bytes());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(Parse, SourceErrorEndsWithThatError) {
  std::string head = Dump(8).bytes();
  bool sent = false;
  Source src = [&](char* buf, size_t n) -> Result<size_t> {
    if (sent) return Fail("connection reset");
    sent = true;
    std::memcpy(buf, head.data(), std::min(n, head.size()));
    return std::min(n, head.size());
  };
  auto r = Parse(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection reset");
}

Dump Sample() {
  Dump d(8, 1700000000123ull);
  d.String(1, "java/lang/String").String(2, "[Ljava/lang/Object;").String(3, "com/acme/Big");
  d.LoadClass(100, 1).LoadClass(200, 2).LoadClass(300, 3);
  d.Segment([](Dump& b) {
    for (int i = 0; i < 3; ++i) b.Instance(100, 24);
    b.ObjectArray(200, 10);   // 80 bytes at 8-byte ids
    b.PrimArray(8, 2000, 1);  // byte[2000]
    b.PrimArray(10, 300, 4);  // int[300] = 1200 bytes
    b.Instance(300, 4096);
    b.Root(0x05, 0);
    b.Root(0x05, 0);
    b.Root(0x08, 8);
    b.Root(0x01, 8);
  });
  d.Record(0x2C, [](Dump&) {});  // HEAP DUMP END
  return d;
}

// The header's millisecond stamp comes from the file: one past what a Time holds saturates.
TEST(Parse, FarTimestampsSaturate) {
  for (uint64_t ms : {uint64_t{9'223'372'036'855}, ~uint64_t{0}}) {
    Dump d(8, ms);
    d.Record(0x2C, [](Dump&) {});
    auto r = ParseString(d.bytes());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Taken, Time::max()) << ms;
  }
}

TEST(Parse, SumsClassesObjectsAndRoots) {
  Dump d = Sample();
  auto r = ParseString(d.bytes());
  ASSERT_TRUE(r) << r.error().message();
  const Summary& s = *r;
  EXPECT_EQ(s.Format, "JAVA PROFILE 1.0.2");
  EXPECT_EQ(s.IDSize, 8);
  EXPECT_EQ(FormatRFC3339NanoUTC(s.Taken), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(s.Objects, 7);
  EXPECT_EQ(s.Classes, 5);
  EXPECT_EQ(s.TotalBytes, 72 + 80 + 2000 + 1200 + 4096);
  EXPECT_EQ(s.BytesRead, static_cast<int64_t>(d.size()));
  EXPECT_FALSE(s.Truncated);
  ASSERT_EQ(s.Top.size(), 5u);
  EXPECT_EQ(s.Top[0].Name, "com.acme.Big");
  EXPECT_EQ(s.Top[1].Name, "byte[]");
  EXPECT_EQ(s.Top[2].Name, "int[]");
  EXPECT_EQ(s.Top[3].Name, "java.lang.Object[]");
  EXPECT_EQ(s.Top[4].Name, "java.lang.String");
  EXPECT_EQ(s.Top[4].Instances, 3);
  EXPECT_DOUBLE_EQ(s.Top[0].Percent, 55.0);  // 4096 / 7448 = 54.99…
  EXPECT_DOUBLE_EQ(s.Top[4].Percent, 1.0);   // 72 / 7448 = 0.966…
  ASSERT_EQ(s.Biggest.size(), 3u);
  EXPECT_EQ(s.Biggest[0].Class, "com.acme.Big");
  EXPECT_EQ(s.Biggest[0].Elements, 0);
  EXPECT_EQ(s.Biggest[1].Class, "byte[]");
  EXPECT_EQ(s.Biggest[1].Elements, 2000);
  EXPECT_EQ(s.Biggest[2].Class, "int[]");
  ASSERT_EQ(s.Roots.size(), 3u);
  EXPECT_EQ(s.Roots[0].Kind, "sticky class");
  EXPECT_EQ(s.Roots[0].Count, 2);

  json::Value v = JsonEncode(s);
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("taken").as_string(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(o.at("biggest").as_array()[0].as_object().count("elements"), 0u);
  EXPECT_EQ(o.at("biggest").as_array()[1].as_object().at("elements").as_int64(), 2000);
  EXPECT_EQ(o.count("truncated"), 0u);
  EXPECT_EQ(o.at("note").as_string(), kNote);
}

// Records that lie whole in the reader's buffer take a shorter way than those that cross its
// edge: both ways sum the same.
TEST(Parse, WholeAndPiecemealReadsAgree) {
  Dump d = Sample();
  auto piecemeal = Parse(FromString(d.bytes(), 7), {});
  auto whole = Parse(FromString(d.bytes(), d.size()), {});
  ASSERT_TRUE(piecemeal && whole);
  piecemeal->ElapsedMs = whole->ElapsedMs = 0;
  EXPECT_EQ(json::Write(JsonEncode(*whole)), json::Write(JsonEncode(*piecemeal)));
  EXPECT_EQ(whole->Objects, 7);
}

TEST(Parse, CutMidSegmentIsTruncatedCutAfterARecordIsNot) {
  Dump d = Sample();
  const std::string& all = d.bytes();
  // Without the final 9-byte HEAP DUMP END record the cut falls exactly after a record.
  auto whole = ParseString(all.substr(0, all.size() - 9));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(whole->Objects, 7);

  // Inside the 4096-byte instance, the seventh object of the segment.
  auto cut = ParseString(all.substr(0, all.size() - 9 - 60 - 2000));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Objects, 6);
  EXPECT_EQ(JsonEncode(*cut).as_object().at("truncated").as_bool(), true);
}

TEST(Parse, ByteLimitStopsWithTruncated) {
  Dump d = Sample();
  for (int64_t limit : {int64_t{40}, int64_t{300}, static_cast<int64_t>(d.size()) - 1}) {
    auto r = ParseString(d.bytes(), Limits{.byte_limit = limit});
    ASSERT_TRUE(r) << limit;
    EXPECT_TRUE(r->Truncated) << limit;
    EXPECT_LE(r->BytesRead, limit);
  }
}

TEST(Parse, ObjectsOfUnloadedClassesAndBigObjectFloor) {
  Dump d(4);
  d.Segment([](Dump& b) {
    b.Instance(77, 8);
    b.PrimArray(8, 1023, 1);
    b.PrimArray(8, 1024, 1);
  });
  auto r = ParseString(d.bytes());
  ASSERT_TRUE(r);
  const ClassStat* u = Find(*r, "unknown-class-77");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Instances, 1);
  const ClassStat* b = Find(*r, "byte[]");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Instances, 2);
  EXPECT_EQ(b->Bytes, 2047);
  ASSERT_EQ(r->Biggest.size(), 1u);
  EXPECT_EQ(r->Biggest[0].Bytes, 1024);
}

TEST(Parse, LoadClassAfterObjectsRenamesTheEntry) {
  Dump d(4);
  d.Segment([](Dump& b) { b.Instance(5, 8); });
  d.String(9, "a/B").LoadClass(5, 9);
  auto r = ParseString(d.bytes());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Top.size(), 1u);
  EXPECT_EQ(r->Top[0].Name, "a.B");
}

TEST(Parse, AmongEqualSizesTheFirstMetStayListed) {
  Dump d(8);
  for (int i = 0; i < 26; ++i) d.String(i + 1, "C" + std::to_string(i)).LoadClass(500 + i, i + 1);
  d.Segment([](Dump& b) {
    for (int i = 0; i < 26; ++i) b.Instance(500 + i, 2048);
  });
  auto r = ParseString(d.bytes());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Biggest.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(r->Biggest[i].Class, "C" + std::to_string(i));
}

TEST(Parse, EmptyDump) {
  auto r = ParseString(Dump(4).bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Objects, 0);
  auto v = JsonEncode(*r);
  const auto& o = v.as_object();
  EXPECT_TRUE(o.at("top").as_array().empty());
  EXPECT_TRUE(o.at("biggest").as_array().empty());
  EXPECT_EQ(o.count("roots"), 0u);
  EXPECT_EQ(o.count("truncated"), 0u);
  EXPECT_EQ(o.at("idSize").as_int64(), 4);
}

TEST(Parse, TopLimitAndStringCountLimit) {
  Dump d(4);
  d.String(1, "x/One").String(2, "x/Two").LoadClass(10, 1).LoadClass(20, 2);
  d.Segment([](Dump& b) {
    b.Instance(10, 100);
    b.Instance(20, 50);
  });
  auto r = ParseString(d.bytes(), Limits{.top = 1, .max_strings = 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Classes, 2);
  ASSERT_EQ(r->Top.size(), 1u);
  EXPECT_EQ(r->Top[0].Name, "x.One");
  // The second string was not kept, so its class falls back to the identifier.
  auto all = ParseString(d.bytes(), Limits{.max_strings = 1});
  ASSERT_TRUE(all);
  EXPECT_TRUE(Find(*all, "unknown-class-20"));
}

TEST(Parse, KeptStringBytesAreBounded) {
  // 8192 strings of 8192 bytes fill the 64 MiB budget; the class name after them is not kept.
  Dump d(4);
  std::string filler(8192, 'f');
  for (int i = 0; i < 8192; ++i) d.String(1000 + i, filler);
  d.String(1, "late/Name").LoadClass(7, 1);
  d.Segment([](Dump& b) { b.Instance(7, 8); });
  auto r = ParseBoth(d.bytes(), {}, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Find(*r, "unknown-class-7"));
}

TEST(Parse, ClassEntriesAreBoundedButCountsStayExact) {
  Dump d(4);
  constexpr uint32_t kExtra = 5;
  d.Segment([&](Dump& b) {
    for (uint32_t i = 0; i < kMaxClassEntries + kExtra; ++i) b.Instance(i + 1, 0);
  });
  auto r = Parse(FromString(d.bytes(), 1 << 20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Objects, static_cast<int64_t>(kMaxClassEntries + kExtra));
  const ClassStat* over = Find(*r, kOverflowClass);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Instances, kExtra);
}

// Segments read on several threads add up as one reader's would: classes renamed by a class
// loaded between segments, equal sizes in the order first met, roots by kind, big objects of
// classes named later, and a cut or a byte limit at every byte stopping where the stream does.
// `big` sizes the objects that may be listed among the biggest.
Dump Segmented(uint32_t big = 1024) {
  Dump d(8, 1700000000123ull);
  d.String(1, "a/First").String(2, "[Ljava/lang/Object;").LoadClass(100, 1).LoadClass(200, 2);
  d.Segment([big](Dump& b) {
    for (int i = 0; i < 3; ++i) b.Instance(100, 16);
    b.Root(0x05, 0);
    b.Instance(300, big);  // of a class loaded further on
    b.PrimArray(8, big, 1);
  });
  d.Segment([big](Dump& b) {
    b.Instance(400, 16);  // the same size and count as a/First's, in a later segment
    b.Instance(400, 16);
    b.Instance(400, 16);
    b.ObjectArray(200, big / 8);
    b.Root(0x08, 8);
    b.Root(0x05, 0);
  });
  d.String(3, "a/Late").LoadClass(300, 3);
  d.Record(0x04, [](Dump& b) { b.U4(0); });  // a record of no interest between segments
  d.Segment([big](Dump& b) {
    b.Instance(300, big);
    b.PrimArray(10, big / 4 + 44, 4);
    b.Root(0x01, 8);
  });
  d.Record(0x2C, [](Dump&) {});
  return d;
}

TEST(ParseAt, SegmentsOnThreadsAddUpAsOneReader) {
  Dump d = Segmented();
  const std::string& all = d.bytes();
  for (int threads : {1, 3}) {
    for (size_t chunk : {size_t{7}, all.size()}) {
      auto r = ParseBoth(all, {}, chunk, threads);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Objects, 11);
      EXPECT_FALSE(r->Truncated);
    }
  }
  auto r = ParseBoth(all);
  ASSERT_TRUE(r);
  // int[300], then the four of 1024 bytes in the order met.
  ASSERT_EQ(r->Biggest.size(), 5u);
  EXPECT_EQ(r->Biggest[0].Class, "int[]");
  EXPECT_EQ(r->Biggest[1].Class, "unknown-class-300");  // noted before its class was loaded
  EXPECT_EQ(r->Biggest[3].Class, "java.lang.Object[]");
  EXPECT_EQ(r->Biggest[4].Class, "a.Late");
  const ClassStat* late = Find(*r, "a.Late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Instances, 2);

  // The same records with small objects, cut and limited at every byte.
  const std::string small = Segmented(24).bytes();
  for (size_t cut = 0; cut <= small.size(); ++cut) ParseBoth(small.substr(0, cut), {}, 7, 2);
  for (int64_t limit = 1; limit <= static_cast<int64_t>(small.size()); ++limit) {
    ParseBoth(small, Limits{.byte_limit = limit}, 64, 2);
  }
}

// The first failure in the file's order is the answer, whatever a later segment's thread met.
TEST(ParseAt, TheFirstFailureInTheFileWins) {
  Dump d = Segmented();
  std::string bad = d.bytes();
  // The second segment's first sub-record tag becomes one the format does not have.
  size_t second = bad.find(std::string("\x21\0\0\0\0\0\0\x03\xED", 9));
  ASSERT_NE(second, std::string::npos);
  bad[second] = static_cast<char>(0xAB);
  auto r = ParseBoth(bad, {}, 7, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hprof: unknown heap dump sub-record 0xAB");

  // A source that fails past the second segment fails the parse with its own error; one that
  // fails only past a segment cut short leaves the summary truncated there.
  const std::string& all = d.bytes();
  struct Case {
    size_t data, fail_past;
    std::string want;
  } cases[] = {
      {all.size(), all.find("a/Late"), "error: disk gone"},
      {second + 10, second + 10, "truncated"},
  };
  for (const auto& c : cases) {
    std::string data = all.substr(0, c.data);
    ReadAt src = [&](char* buf, size_t n, int64_t at) -> Result<size_t> {
      if (static_cast<size_t>(at) > c.fail_past) return Fail("disk gone");
      return AtString(data, 64)(buf, n, at);
    };
    auto got = ParseAt(src, Limits{.threads = 2});
    if (c.want == "truncated") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->Truncated);
      EXPECT_EQ(got->BytesRead, static_cast<int64_t>(c.data));
    } else {
      EXPECT_EQ(Answer(got), c.want);
    }
  }
}

// More classes than the table keeps, spread over segments that each fill a thread's tally
// several times over: the same classes overflow as for one reader.
TEST(ParseAt, ClassTableBoundAcrossSegments) {
  Dump d(4);
  constexpr uint32_t kExtra = 5, kPerSegment = 150'000;
  for (uint32_t from = 0; from < kMaxClassEntries + kExtra; from += kPerSegment) {
    d.Segment([&](Dump& b) {
      for (uint32_t i = from; i < std::min(from + kPerSegment, uint32_t{kMaxClassEntries + kExtra});
           ++i) {
        b.Instance(i + 1, 0);
      }
    });
  }
  auto r = ParseBoth(d.bytes(), {}, 1 << 20, 3);
  ASSERT_TRUE(r);
  const ClassStat* over = Find(*r, kOverflowClass);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Instances, kExtra);
}

TEST(ClassName, Table) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"java/lang/String", "java.lang.String"},
      {"[Ljava/lang/Object;", "java.lang.Object[]"},
      {"[[I", "int[][]"},
      {"[B", "byte[]"},
      {"[Z", "boolean[]"},
      {"[J", "long[]"},
      {"[X", "X[]"},
      {"[Lfoo", "Lfoo[]"},
      {"Lkeep;", "Lkeep;"},
      {"com/a/B$Inner", "com.a.B$Inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vl::hprof
