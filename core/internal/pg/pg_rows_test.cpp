// Reading rows by column name: the order of a SELECT list does not matter,
// and a missing, doubled or mistyped column fails at the first read with its
// name.
#include <functional>

#include <gtest/gtest.h>

#include "pg/pg.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::pg {
namespace {

using timeutil::Instant;

// Each test gets its own pool on the fixture's database and a table of two rows: 'a' fills every
// column, while 'b' leaves each nullable one NULL.
class PgRowsTest : public testing::PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would still run and use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    pool = Pool::open(databaseURL());
    // The size of row 'a' is 2^53 + 1, which a double cannot hold: an integer read that went
    // through one would give 9007199254740992 and fail the test.
    pool->execScript(
        "CREATE TABLE item (id text PRIMARY KEY, title text NOT NULL, size bigint NOT NULL, slot integer, "
        "shown boolean NOT NULL, ratio double precision NOT NULL, due timestamptz, doc jsonb, day date);"
        "INSERT INTO item VALUES ('a', 'First', 9007199254740993, 3, true, 0.25, "
        "'2024-06-01 08:00:00.5+00', '{\"k\": 1}', '2024-06-01'),"
        "('b', 'Second', 0, NULL, false, 1, NULL, NULL, NULL)");
  }
  void TearDown() override {
    // The pool goes first, so that its idle connections are closed before the base class tears
    // down. After an early return from SetUp it is null and this does nothing.
    pool.reset();
    PgFixture::TearDown();
  }

  // The error text of the read, or empty when it succeeds.
  template <class Read>
  static std::string failure(Read read) {
    try {
      // Only a pg::Error becomes text; an exception of another type leaves this function and fails
      // the test.
      read();
    } catch (const Error& e) {
      return e.what();
    }
    return {};
  }

  std::shared_ptr<Pool> pool;
};

// The optional members match the columns that may be NULL. The jsonb and date columns are read as
// text.
struct Item {
  std::string id, title;
  std::int64_t size = 0;
  std::optional<int> slot;
  bool shown = false;
  double ratio = 0;
  std::optional<Instant> due;
  std::optional<std::string> doc, day;
};

Item scanItem(const Row& r) {
  // The braces fill Item by position, so this order must follow its declaration. Swapping two
  // neighbours of one type, such as id and title, would still compile.
  return {r.get<std::string>("id"),          r.get<std::string>("title"),
          r.get<std::int64_t>("size"),       r.get<std::optional<int>>("slot"),
          r.get<bool>("shown"),              r.get<double>("ratio"),
          r.get<std::optional<Instant>>("due"), r.get<std::optional<std::string>>("doc"),
          r.get<std::optional<std::string>>("day")};
}

TEST_F(PgRowsTest, SelectListOrderDoesNotMatter) {
  // One scan reads the same rows from three orders of the list, with a
  // column it does not read in between.
  for (const char* list : {"id, title, size, slot, shown, ratio, due, doc, day",
                           "day, doc, due, ratio, shown, slot, size, title, id",
                           "shown, 42 AS unread, id, due, title, day, size, doc, slot, ratio"}) {
    SCOPED_TRACE(list);
    auto res = pool->exec(std::string("SELECT ") + list + " FROM item ORDER BY id");
    ASSERT_EQ(res.rows(), 2);
    Item a = scanItem(res[0]);
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.title, "First");
    EXPECT_EQ(a.size, 9007199254740993);
    EXPECT_EQ(a.slot, 3);
    EXPECT_TRUE(a.shown);
    EXPECT_EQ(a.ratio, 0.25);
    EXPECT_EQ(a.due, timeutil::parseRFC3339("2024-06-01T08:00:00.5Z"));
    EXPECT_EQ(a.doc, "{\"k\": 1}");
    EXPECT_EQ(a.day, "2024-06-01");

    // NULL reads as nothing into optionals and fails a plain read.
    Item b = scanItem(res[1]);
    EXPECT_EQ(b.id, "b");
    EXPECT_FALSE(b.slot);
    EXPECT_FALSE(b.due);
    EXPECT_FALSE(b.doc);
    EXPECT_FALSE(b.day);
    EXPECT_TRUE(res[1].isNull("slot"));
    EXPECT_FALSE(res[1].isNull("size"));
    // The integer column passes the type check, so it is the NULL value itself that makes this
    // read throw.
    EXPECT_EQ(failure([&] { res[1].get<int>("slot"); }), "pg: column slot is NULL");
  }
}

TEST_F(PgRowsTest, AliasesNameExpressionsAndRowsOutliveTheirResult) {
  // The Result dies when the lambda returns, so every read below depends on the Row's share of the
  // data.
  Row row = [&] {
    // PostgreSQL names the unaliased expressions "count" and "exists". max skips the NULL slot of
    // 'b', so "top" is 3.
    Result res = pool->exec(
        "SELECT count(*), COALESCE(max(slot), 0) AS top, EXISTS(SELECT 1 FROM item WHERE shown) FROM item");
    return res[0];
  }();
  EXPECT_EQ(row.get<std::int64_t>("count"), 2);
  EXPECT_EQ(row.get<int>("top"), 3);
  EXPECT_TRUE(row.get<bool>("exists"));
  // RETURNING names its columns as well.
  auto ret = pool->exec("UPDATE item SET slot = 7 WHERE id = 'b' RETURNING slot, id");
  EXPECT_EQ(ret[0].get<int>("slot"), 7);
  EXPECT_EQ(ret[0].get<std::string>("id"), "b");
}

TEST_F(PgRowsTest, MissingDoubledAndMistypedColumnsFailAtOnceWithTheirName) {
  // The join puts "id" in the result twice, and slot is left out so that a column the table has
  // can still be missing from the result.
  auto res = pool->exec("SELECT i.id, i.title, i.size, i.shown, i.due, i.doc, i.day, i.ratio, j.id "
                        "FROM item i JOIN item j ON j.id = i.id WHERE i.id = 'a'");
  Row r = res[0];
  struct Case {
    const char* what;
    // The reads capture r by reference and run only in the loop below. The last one passes the
    // type check, as bigint counts as an integer, and fails because its value does not fit an int.
    std::function<void()> read;
    std::string want;
  } cases[] = {
      {"missing", [&] { r.get<std::string>("name"); },
       "pg: the result has no column \"name\" (its columns: id, title, size, shown, due, doc, day, ratio, id)"},
      {"missing, optional", [&] { r.get<std::optional<std::string>>("slot"); },
       "pg: the result has no column \"slot\" (its columns: id, title, size, shown, due, doc, day, ratio, id)"},
      {"missing, null test", [&] { r.isNull("Title"); },
       "pg: the result has no column \"Title\" (its columns: id, title, size, shown, due, doc, day, ratio, id)"},
      {"doubled", [&] { r.get<std::string>("id"); }, "pg: the result has 2 columns named \"id\""},
      {"integer as text", [&] { r.get<std::string>("size"); },
       "pg: column \"size\" is of type bigint and cannot be read as text"},
      {"boolean as text", [&] { r.get<std::optional<std::string>>("shown"); },
       "pg: column \"shown\" is of type boolean and cannot be read as text"},
      {"timestamp as text", [&] { r.get<std::string>("due"); },
       "pg: column \"due\" is of type timestamptz and cannot be read as text"},
      {"text as integer", [&] { r.get<std::int64_t>("title"); },
       "pg: column \"title\" is of type text and cannot be read as an integer"},
      {"float as integer", [&] { r.get<int>("ratio"); },
       "pg: column \"ratio\" is of type double precision and cannot be read as an integer"},
      {"integer as boolean", [&] { r.get<bool>("size"); },
       "pg: column \"size\" is of type bigint and cannot be read as a boolean"},
      {"date as timestamp", [&] { r.get<std::optional<Instant>>("day"); },
       "pg: column \"day\" is of type date and cannot be read as a timestamp"},
      {"JSON as number", [&] { r.get<double>("doc"); },
       "pg: column \"doc\" is of type jsonb and cannot be read as a number"},
      {"too large for int", [&] { r.get<int>("size"); },
       "pg: column size: cannot read \"9007199254740993\" as an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.read), c.want) << c.what;

  // The columns that are there still read, integers as numbers too.
  EXPECT_EQ(r.get<std::string>("title"), "First");
  // The literal rounds to 9007199254740992.0, and the value read is expected to round the same
  // way.
  EXPECT_EQ(r.get<double>("size"), 9007199254740993.0);
  // Indexes start at 0 and follow the SELECT list: id is 0, title 1, and ratio, the eighth, 7.
  EXPECT_EQ(r.column("ratio"), 7);
}

}  // namespace
}  // namespace velora::pg
