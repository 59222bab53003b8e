/*
 * Takes records described by a field list through writing with encode and reading with decodeBody
 * or from_json. Rec combines plain, omitted, null, coded and spliced members in one list, and
 * Login adds a reader whose body may be null. Inner and Base get their functions before Rec, whose
 * list relies on them.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "timeutil/timeutil.hpp"

namespace velora::json {
namespace {

using timeutil::Instant;

struct Inner {
  std::string a;
  int b = 0;
};
VELORA_JSON_RECORD(Inner, field("a", &R::a), omitEmpty("b", &R::b))

// Written as a decimal text, read back from one.
struct AsText {
  static Value write(int v) { return std::to_string(v); }
  static void read(const Value& j, const char* key, int& out) {
    std::string s;
    // Qualified, because the codec's own read hides the namespace's function here.
    json::read(j, key, s);
    // A missing or null member leaves s empty; out then keeps its value, and std::stoi, which
    // throws on an empty text, is not called.
    if (!s.empty()) out = std::stoi(s);
  }
};

struct Base {
  std::string kind;
};
VELORA_JSON_RECORD(Base, field("kind", &R::kind))

struct Rec : Base {
  std::string id;
  std::string note;
  std::int64_t count = 0;
  double ratio = 0;
  bool on = false;
  Instant at;
  Instant seen;
  std::optional<Instant> until;
  std::optional<Inner> child;
  std::vector<Inner> items;
  std::vector<std::string> tags;
  std::map<std::string, int> marks;
  Inner flat;
  int coded = 0;
  std::string secret;  // not in JSON
};
// The members of flat stand in the record's own object, so another entry with the key a or b would
// be written twice. The list decides the order: kind comes last although Base is the first part of
// the record.
VELORA_JSON_RECORD(Rec, field("id", &R::id), omitEmpty("note", &R::note), omitEmpty("count", &R::count),
                   omitEmpty("ratio", &R::ratio), omitEmpty("on", &R::on), field("at", &R::at),
                   omitEmpty("seen", &R::seen), field("until", &R::until), omitEmpty("child", &R::child),
                   field("items", &R::items), nullWhenEmpty("tags", &R::tags), field("marks", &R::marks),
                   splice(&R::flat), omitEmpty<AsText>("coded", &R::coded), spliceBase<Base>())

const Instant t0 = Instant::fromUnixMicros(1'700'000'000'123'456);

TEST(Record, WritesInListOrderAndLeavesEmptyMembersOutPerField) {
  Rec empty;
  // Both Instants are zero, but only at is written, since seen may be left out. The same goes for
  // b and coded, both 0; coded is dropped before its codec runs.
  EXPECT_EQ(encode(Value(empty)),
            R"({"id":"","at":"0001-01-01T00:00:00Z","until":null,"items":[],"tags":null,"marks":{},"a":"","kind":""})");
  Rec full;
  full.kind = "k";
  full.id = "r1";
  full.note = "<n>";
  full.count = -3;
  full.ratio = 0.5;
  full.on = true;
  full.at = t0;
  // The Unix epoch is not the zero Instant, which lies in the year 1, so omitEmpty still writes
  // it.
  full.seen = Instant::fromUnixSeconds(0);
  full.until = t0;
  full.child = Inner{"c", 0};
  full.items = {{"x", 2}};
  full.tags = {"t"};
  full.marks = {{"z", 1}, {"a", 2}};
  full.flat = {"f", 9};
  full.coded = 42;
  full.secret = "SECRET";
  const std::string want =
      R"({"id":"r1","note":"\u003cn\u003e","count":-3,"ratio":0.5,"on":true,"at":"2023-11-14T22:13:20.123456Z",)"
      R"("seen":"1970-01-01T00:00:00Z","until":"2023-11-14T22:13:20.123456Z","child":{"a":"c"},"items":[{"a":"x","b":2}],)"
      R"("tags":["t"],"marks":{"a":2,"z":1},"a":"f","b":9,"coded":"42","kind":"k"})";
  EXPECT_EQ(encode(Value(full)), want);

  Rec back = decodeBody<Rec>(want);
  EXPECT_EQ(back.secret, "");
  EXPECT_EQ(back.kind, "k");
  EXPECT_EQ(back.at, t0);
  EXPECT_EQ(back.until, t0);
  EXPECT_EQ(back.child->a, "c");
  EXPECT_EQ(back.flat.b, 9);
  EXPECT_EQ(back.coded, 42);
  EXPECT_EQ(back.marks, full.marks);
  back.secret = full.secret;
  EXPECT_EQ(encode(Value(back)), want);
}

TEST(Record, ReadingLeavesMissingAndNullMembersAndIgnoresUnknownKeys) {
  Rec r;
  r.id = "keep";
  r.count = 5;
  r.at = t0;
  r.tags = {"old"};
  // Called directly on a filled record, since decodeBody returns a new one with no earlier values
  // to keep.
  from_json(parseBody(R"({"count":null,"at":null,"tags":null,"unknown":{"deep":[1]},"note":"n"})"), r);
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.at, t0);
  EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
  EXPECT_EQ(r.note, "n");
}

// A bad b within items is reported as b, the innermost key. An array in place of child is reported
// under child, but at the top level, where no key exists, the message is that an object was
// expected.
TEST(Record, WrongTypesAreInvalidBodiesNamingTheKey) {
  struct Case {
    const char* body;
    const char* says;
  } cases[] = {
      {R"({"id":5})", R"(invalid JSON body: wrong type for "id")"},
      {R"({"at":"yesterday"})", R"(invalid JSON body: wrong type for "at")"},
      {R"({"until":12})", R"(invalid JSON body: wrong type for "until")"},
      {R"({"items":[{"b":"2"}]})", R"(invalid JSON body: wrong type for "b")"},
      {R"({"child":[]})", R"(invalid JSON body: wrong type for "child")"},
      {R"({"count":1.5})", R"(invalid JSON body: wrong type for "count")"},
      {R"({"a":1})", R"(invalid JSON body: wrong type for "a")"},
      {R"({"kind":false})", R"(invalid JSON body: wrong type for "kind")"},
      {R"([])", "invalid JSON body: object expected"},
      {R"("text")", "invalid JSON body: object expected"},
  };
  for (const auto& c : cases) {
    try {
      decodeBody<Rec>(c.body);
      ADD_FAILURE() << c.body;
    } catch (const InvalidBody& e) {
      EXPECT_STREQ(e.what(), c.says) << c.body;
    }
  }
}

struct Login {
  std::string email;
};
// nullReadsEmpty may stand anywhere in the list, since the reader looks for it before checking for
// an object. An array is still refused.
VELORA_JSON_READER(Login, field("email", &R::email), nullReadsEmpty())

TEST(Record, ANullBodyReadsEmptyWhereTheListSaysSo) {
  EXPECT_EQ(decodeBody<Login>("null").email, "");
  EXPECT_EQ(decodeBody<Login>(R"({"email":"a@b"})").email, "a@b");
  EXPECT_THROW(decodeBody<Login>("[]"), InvalidBody);
  EXPECT_THROW(decodeBody<Rec>("null"), InvalidBody);
}

}  // namespace
}  // namespace velora::json
