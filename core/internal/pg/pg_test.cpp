/*
 * Checks the PostgreSQL layer from timestamp texts up to pools, transactions, COPY and prepared
 * statements. The plain TEST cases need no server: they convert texts, classify hand-made errors
 * and open pools that cannot connect. The PgTest cases share a fixture that opens a pool on the
 * test database, and they read values back through the server, so a wrong encoding or decoding
 * shows as a mismatch. Where a session has to be killed or a fresh one is needed, the test opens a
 * second pool beside the fixture's. Backend process ids tell whether a connection was kept or
 * replaced.
 */
#include "pg/pg.hpp"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "pg/prepared.hpp"
#include "pg/round_trips.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::pg {
namespace {

using timeutil::Instant;

// The parse result is dereferenced unchecked, so pass well-formed literals here.
Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

// Offsets are subtracted to reach UTC: 13:30 at +05:30 is 08:00, and 12:03:58 at -04:56:02 is
// 17:00:00, so offsets with seconds have to work. A text with no offset reads as UTC. An
// impossible day (30 February) and a time without seconds are failures, not guesses.
TEST(Timestamp, ParsesServerTexts) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339, or nullptr for a parse failure
  } cases[] = {
      {"2024-06-01 08:00:00+00", "2024-06-01T08:00:00Z"},
      {"2024-06-01 08:00:00.5+00", "2024-06-01T08:00:00.5Z"},
      {"2024-06-01 13:30:00.000001+05:30", "2024-06-01T08:00:00.000001Z"},
      {"1883-11-18 12:03:58-04:56:02", "1883-11-18T17:00:00Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      {"2024-06-01 08:00:00", "2024-06-01T08:00:00Z"},
      {"2024-02-30 08:00:00+00", nullptr},
      {"2024-06-01 08:00+00", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseTimestamp(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->rfc3339(), c.want) << c.text;
    }
  }
  // Before year 1: the server writes the era after the offset.
  auto bc = parseTimestamp("0001-12-31 23:59:59+00 BC");
  ASSERT_TRUE(bc);
  // A default Instant is the start of year 1. There is no year 0 in this calendar, so one second
  // earlier is the last second of 1 BC, which the text form writes as year 0001 with the era.
  EXPECT_EQ(*bc, Instant() - std::chrono::seconds(1));
  EXPECT_EQ(timestampText(*bc), "0001-12-31 23:59:59.000000+00 BC");
  EXPECT_EQ(timestampText(Instant()), "0001-01-01 00:00:00.000000+00");
}

TEST(Pool, RefusesMalformedConnectionString) {
  try {
    // The quote is never closed, so open itself has to throw; no statement that would connect
    // follows it.
    Pool::open("host='unterminated");
    FAIL() << "no error";
  } catch (const Error& e) {
    // rfind with position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(std::string(e.what()).rfind("pg: invalid connection string: ", 0), 0u) << e.what();
  }
}

TEST(Pool, ConnectFailureIsAnError) {
  // open stands outside the try block: with a well-formed string it succeeds even though nothing
  // can be reached, and the failure comes at the first use.
  auto pool = Pool::open("host=127.0.0.1 port=1 connect_timeout=2");
  try {
    pool->ping();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("pg: connect: ", 0), 0u) << e.what();
    // No server answered, so the error is not the server's own, yet it counts as a connection
    // failure and as an outage.
    EXPECT_FALSE(e.fromServer());
    EXPECT_TRUE(e.connectionFailed());
    EXPECT_TRUE(e.outage());
  }
  // A failed attempt must not stay counted as open, or it would use up part of the pool's limit.
  EXPECT_EQ(pool->openCount(), 0u);
}

// A database that cannot answer is told from one that refuses what it was
// asked: by SQLSTATE class, and a connection failure has none.
TEST(Error, OutagesByTheirSQLSTATE) {
  // The class alone does not decide for class 42: a missing table (42P01) and a missing privilege
  // (42501) are outages, while a syntax error (42601) and an unknown column (42703) in the list
  // below are not.
  for (const char* code : {"08006", "08001", "53300", "53100", "57014", "57P01", "58030", "40001", "40P01", "42P01",
                           "42501"})
    EXPECT_TRUE(Error("pg: x", code).outage()) << code;
  // An empty code is no outage by itself. A lost connection also has no code, so it is marked by
  // the Connection tag instead, as checked further down.
  for (const char* code : {"23505", "23P01", "23503", "22021", "22P02", "42601", "42703", "P0001", "XX000", ""})
    EXPECT_FALSE(Error("pg: x", code).outage()) << code;
  // The layer's own refusals (a column read as the wrong type) are none.
  EXPECT_FALSE(Error("pg: column x is NULL").outage());
  EXPECT_TRUE(Error(Error::Connection{}, "pg: connection lost").outage());
  try {
    try {
      // The runtime_error that finally arrives carries no SQLSTATE, so isOutage has to look into
      // the exception nested in it.
      throw Error("pg: relation is gone", "42P01");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(isOutage(e));
  }
  EXPECT_FALSE(isOutage(std::runtime_error("x")));
}

// Gives each test its own pool on the fixture's database. The pool is opened after the base set-up
// and let go before the base tear-down.
class PgTest : public testing::PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // A skip or fatal failure in the base set-up merely returns to here, so it has to be checked
    // before the database URL is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pool = Pool::open(databaseURL());
  }
  void TearDown() override {
    // The pointer is still null when SetUp returned early; resetting it then does nothing.
    pool.reset();
    PgFixture::TearDown();
  }
  std::shared_ptr<Pool> pool;
};

TEST_F(PgTest, ParametersAndNulls) {
  // The values are ones a careless path would damage: a text with quotes and a semicolon, an
  // integer of magnitude 2^53 + 1 that a double cannot hold, a fraction with no exact binary form,
  // and a time with microseconds.
  auto r = pool->exec("SELECT $1::text, $2::bigint, $3::integer, $4::boolean, $5::float8, $6::timestamptz, $7::text",
                      {"it's \"quoted\"; DROP TABLE x", std::int64_t{-9007199254740993}, 42, true, 0.1,
                       at("2024-06-01T08:00:00.123456Z"), std::nullopt});
  ASSERT_EQ(r.rows(), 1);
  auto row = r[0];
  EXPECT_EQ(row.get<std::string>(0), "it's \"quoted\"; DROP TABLE x");
  EXPECT_EQ(row.get<std::int64_t>(1), -9007199254740993);
  EXPECT_EQ(row.get<int>(2), 42);
  EXPECT_TRUE(row.get<bool>(3));
  EXPECT_EQ(row.get<double>(4), 0.1);
  EXPECT_EQ(row.get<Instant>(5), at("2024-06-01T08:00:00.123456Z"));
  EXPECT_TRUE(row.isNull(6));
  // NULL can be read as an empty optional; asking for the plain type throws instead of giving an
  // empty string.
  EXPECT_EQ(row.get<std::optional<std::string>>(6), std::nullopt);
  EXPECT_THROW(row.get<std::string>(6), Error);

  // Optional parameters: empty gives NULL, a value its value.
  std::optional<std::string> none, some = "x";
  std::optional<Instant> noTime;
  auto r2 = pool->exec("SELECT $1::text IS NULL, $2::text, $3::timestamptz IS NULL", {none, some, noTime});
  EXPECT_TRUE(r2[0].get<bool>(0));
  EXPECT_EQ(r2[0].get<std::string>(1), "x");
  EXPECT_TRUE(r2[0].get<bool>(2));

  // Floats come back exactly; awkward values survive.
  for (double v : {1.0 / 3.0, 5e-324, 1.7976931348623157e308, -0.0, 0.0}) {
    // The list includes the smallest and the largest finite double. The comparison below has no
    // tolerance, so losing even the last bit of 1/3 fails.
    auto f = pool->exec("SELECT $1::float8", {v});
    EXPECT_EQ(f[0].get<double>(0), v);
  }
}

TEST_F(PgTest, TextParametersTakeTheColumnType) {
  pool->execScript(
      "CREATE TABLE t (id integer PRIMARY KEY, doc jsonb, day date, at time); "
      "INSERT INTO t VALUES (1, NULL, NULL, NULL)");
  // Nothing here casts the strings: the server takes their types from the columns. Were they
  // declared as text, the jsonb, date and time columns would refuse them.
  pool->exec("INSERT INTO t VALUES ($1, $2, $3, $4)", {2, "{\"b\":1,\"a\":[true,null]}", "2024-02-29", "08:30"});
  pool->exec("INSERT INTO t VALUES ($1, $2, NULL, NULL)", {3, Json{"null"}});
  auto r = pool->exec("SELECT doc, day::text, to_char(at, 'HH24:MI') FROM t ORDER BY id");
  ASSERT_EQ(r.rows(), 3);
  EXPECT_EQ(r[0].get<std::optional<std::string>>(0), std::nullopt);
  // jsonb stores a parsed value, so the text comes back with its keys reordered and spaces added,
  // not as it was sent.
  EXPECT_EQ(r[1].get<std::string>(0), "{\"a\": [true, null], \"b\": 1}");
  EXPECT_EQ(r[1].get<std::string>(1), "2024-02-29");
  EXPECT_EQ(r[1].get<std::string>(2), "08:30");
  EXPECT_EQ(r[2].get<std::string>(0), "null");  // JSON null is not SQL NULL
  // The date is checked by the server when it converts the parameter, and 2024 has no 30 February.
  EXPECT_THROW(pool->exec("INSERT INTO t VALUES ($1, NULL, $2, NULL)", {4, "2024-02-30"}), Error);
}

TEST_F(PgTest, TextArraysKeepEveryItemAsItIs) {
  // Each awkward item would change if the array text were not quoted and escaped: commas and
  // braces would split it, a bare NULL would become a null element, outer spaces would be dropped.
  const std::vector<std::string> items = {"plain", "with \"quotes\"", "back\\slash", "comma, brace}{", "", "NULL",
                                          " spaced "};
  // WITH ORDINALITY numbers the items, so sorting by n compares them in their original order.
  auto r = pool->exec("SELECT u FROM unnest($1::text[]) WITH ORDINALITY AS t(u, n) ORDER BY n", {textArray(items)});
  ASSERT_EQ(r.rows(), static_cast<int>(items.size()));
  for (int i = 0; i < r.rows(); ++i) EXPECT_EQ(r[i].get<std::string>(0), items[i]);
  // cardinality gives 0 for an empty array, where array_length would give NULL.
  EXPECT_EQ(pool->exec("SELECT cardinality($1::text[])", {textArray({})})[0].get<int>(0), 0);
}

TEST_F(PgTest, RowsAffected) {
  pool->execScript("CREATE TABLE t (id integer PRIMARY KEY); INSERT INTO t SELECT generate_series(1, 5)");
  // Of ids 1 to 5, the rows 3, 4 and 5 go.
  EXPECT_EQ(pool->exec("DELETE FROM t WHERE id > $1", {2}).rowsAffected(), 3);
  // Matching no row is a count of 0, not an error.
  EXPECT_EQ(pool->exec("UPDATE t SET id = id WHERE id = $1", {99}).rowsAffected(), 0);
  EXPECT_EQ(pool->exec("INSERT INTO t VALUES ($1)", {7}).rowsAffected(), 1);
}

TEST_F(PgTest, ErrorsCarryTheirSQLSTATE) {
  // The exclusion constraint compares a text column with = inside a gist index, which needs the
  // btree_gist extension.
  pool->execScript(
      "CREATE EXTENSION IF NOT EXISTS btree_gist; "
      "CREATE TABLE u (id text PRIMARY KEY, email text UNIQUE); "
      "CREATE TABLE r (zone text, during tstzrange, EXCLUDE USING gist (zone WITH =, during WITH &&))");
  pool->exec("INSERT INTO u VALUES ($1, $2)", {"a", "x@example.com"});
  try {
    // The id is new and the email is taken, so the violated constraint is the one on email, which
    // the server names u_email_key by default.
    pool->exec("INSERT INTO u VALUES ($1, $2)", {"b", "x@example.com"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), UniqueViolation);
    EXPECT_TRUE(e.is("23505"));
    EXPECT_EQ(e.constraint(), "u_email_key");
    EXPECT_EQ(e.table(), "u");
    EXPECT_EQ(std::string(e.what()).rfind("pg: ", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("(SQLSTATE 23505)"), std::string::npos) << e.what();
  }
  pool->exec("INSERT INTO r VALUES ('z', tstzrange($1, $2))", {at("2024-01-01T10:00:00Z"), at("2024-01-01T11:00:00Z")});
  try {
    // The slot from 10:30 to 12:00 overlaps the stored one from 10:00 to 11:00 in the same zone.
    pool->exec("INSERT INTO r VALUES ('z', tstzrange($1, $2))",
               {at("2024-01-01T10:30:00Z"), at("2024-01-01T12:00:00Z")});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), ExclusionViolation);
  }
  try {
    pool->exec("SELEC 1");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), "42601");
  }
  // Found through a wrapping exception too.
  try {
    try {
      // Key a exists already, so the inner error is a unique violation, which sqlstateOf has to
      // find beneath the runtime_error.
      pool->exec("INSERT INTO u VALUES ($1, $2)", {"a", "y@example.com"});
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(sqlstateOf(e), "23505");
  }
  // An exception with no database error in it gives an empty code rather than another exception.
  EXPECT_EQ(sqlstateOf(std::runtime_error("x")), "");
}

TEST_F(PgTest, AMissingTableAndALostConnectionAreOutages) {
  pool->execScript("CREATE TABLE t (id text PRIMARY KEY)");
  pool->exec("INSERT INTO t VALUES ('a')");
  // Runs f and names the outcome: outage, refusal, or none when nothing was thrown. Only the
  // layer's Error is caught, so an exception of another type escapes and fails the test.
  auto kindOf = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const Error& e) {
      return e.outage() ? "outage" : "refusal";
    }
    return "none";
  };
  EXPECT_EQ(kindOf([&] { pool->exec("INSERT INTO t VALUES ('a')"); }), "refusal");
  // The server answers this query without complaint. The refusal comes from reading a text column
  // as an integer.
  EXPECT_EQ(kindOf([&] { pool->exec("SELECT id FROM t")[0].get<std::int64_t>("id"); }), "refusal");
  pool->execScript("ALTER TABLE t RENAME TO t_away");
  EXPECT_EQ(kindOf([&] { pool->exec("SELECT id FROM t"); }), "outage");
  pool->execScript("ALTER TABLE t_away RENAME TO t");
  // Killed while a transaction holds it.
  auto killer = Pool::open(databaseURL());
  // The transaction keeps its connection leased, so the killed session is certainly the one its
  // next statement uses.
  Tx tx = pool->begin();
  const int pid = tx.exec("SELECT pg_backend_pid()")[0].get<int>(0);
  // The second argument makes the server wait up to 5000 ms for the session to end, so the next
  // statement does not race with the kill.
  killer->exec("SELECT pg_terminate_backend($1, 5000)", {pid});
  EXPECT_EQ(kindOf([&] { tx.exec("SELECT 1"); }), "outage");
}

TEST_F(PgTest, StatementsNeverRunMoreThanOneCommand) {
  pool->execScript("CREATE TABLE t (id integer)");
  EXPECT_THROW(pool->exec("INSERT INTO t VALUES (1); DROP TABLE t"), Error);
  // A count of 0 shows two things: the INSERT ahead of the semicolon did not run either, and the
  // table is still there.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM t")[0].get<std::int64_t>(0), 0);
}

TEST_F(PgTest, TransactionsRollBackUnlessCommitted) {
  pool->execScript("CREATE TABLE t (id integer PRIMARY KEY)");
  {
    // The inner blocks end the life of each Tx, and its destructor undoes what was not committed.
    Tx tx = pool->begin();
    tx.exec("INSERT INTO t VALUES ($1)", {1});
  }  // not committed
  {
    Tx tx = pool->begin();
    tx.exec("INSERT INTO t VALUES ($1)", {2});
    tx.commit();
    // After commit the Tx is spent: a statement throws, while a rollback is accepted and does
    // nothing.
    EXPECT_THROW(tx.exec("SELECT 1"), Error);
    tx.rollback();  // nothing left to undo
  }
  {
    // A failed statement dooms the transaction; commit says so.
    Tx tx = pool->begin();
    tx.exec("INSERT INTO t VALUES ($1)", {3});
    // Row 2 was committed by the block above, so this insert breaks the primary key.
    EXPECT_THROW(tx.exec("INSERT INTO t VALUES ($1)", {2}), Error);
    try {
      tx.commit();
      FAIL() << "commit succeeded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("rollback"), std::string::npos) << e.what();
    }
  }
  {
    // A script that fails part-way inside a transaction leaves nothing.
    Tx tx = pool->begin();
    EXPECT_THROW(tx.execScript("INSERT INTO t VALUES (4); INSERT INTO t VALUES (5); INSERT INTO nowhere VALUES (1)"),
                 Error);
  }
  auto r = pool->exec("SELECT id FROM t ORDER BY id");
  // Only 2 is left: 1 was never committed, 3 went with its failed transaction, and 4 and 5 were
  // undone with their script.
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r[0].get<int>(0), 2);
  // Connections came back clean, outside any transaction.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND state LIKE 'idle in transaction%'")[0]
                .get<std::int64_t>(0),
            0);
}

TEST_F(PgTest, ScriptsRunSeveralStatements) {
  // A script without any statement is accepted.
  pool->execScript("-- only a comment");
  pool->execScript("CREATE TABLE a (x int); CREATE TABLE b (y int); INSERT INTO a VALUES (1), (2);");
  // The sum of an integer column is a bigint, hence the 64-bit read.
  EXPECT_EQ(pool->exec("SELECT sum(x) FROM a")[0].get<std::int64_t>(0), 3);
  EXPECT_EQ(pool->exec("SELECT count(*) FROM b")[0].get<std::int64_t>(0), 0);
}

TEST_F(PgTest, InstantsIgnoreTheSessionTimeZone) {
  // The database's own default and a session setting changed on the fly.
  testing::serverExec("ALTER DATABASE " + databaseName() + " SET timezone TO 'Asia/Kolkata'");
  // A database's default setting reaches only sessions started after the change, so a new pool is
  // needed; sessions the fixture's pool already holds would keep the old zone.
  auto p = Pool::open(databaseURL());
  pool->execScript("CREATE TABLE t (id int, at timestamptz)");
  Instant when = at("2024-03-31T01:30:00.000042Z");
  p->exec("INSERT INTO t VALUES (1, $1), (2, $2)", {when, Instant()});
  {
    Tx tx = p->begin();
    // SET LOCAL lasts until the transaction ends, so the read after this block is back in the
    // database's default zone.
    tx.exec("SET LOCAL TimeZone TO 'America/St_Johns'");
    auto r = tx.exec("SELECT at, at::text FROM t ORDER BY id");
    EXPECT_EQ(r[0].get<Instant>(0), when);
    // This zone lies behind UTC, so the start of year 1 is shown there as a date in 1 BC. Reading
    // it back must undo both the offset and the era.
    EXPECT_EQ(r[1].get<Instant>(0), Instant()) << r[1].get<std::string>(1);
  }
  auto r = p->exec("SELECT at FROM t ORDER BY id");
  EXPECT_EQ(r[0].get<Instant>(0), when);
  EXPECT_TRUE(r[1].get<Instant>(0).isZero());
}

TEST_F(PgTest, BrokenConnectionsAreReplaced) {
  int first = pool->exec("SELECT pg_backend_pid()")[0].get<int>(0);
  // The call above has returned its connection, so the one killed below lies idle in the pool.
  ASSERT_EQ(pool->idleCount(), 1u);
  // Kill the idle connection from the outside and wait until it is gone.
  auto killer = Pool::open(databaseURL());
  EXPECT_TRUE(killer->exec("SELECT pg_terminate_backend($1, 5000)", {first})[0].get<bool>(0));
  // The pool has to notice that its idle connection is dead and open another, instead of passing
  // the failure to the caller.
  int second = pool->exec("SELECT pg_backend_pid()")[0].get<int>(0);
  EXPECT_NE(second, first);
  // The dead connection must have left the count when the new one joined it.
  EXPECT_EQ(pool->openCount(), 1u);

  // Killed while a transaction holds it: the transaction fails, the pool
  // drops the connection and the next call reconnects.
  {
    Tx tx = pool->begin();
    int pid = tx.exec("SELECT pg_backend_pid()")[0].get<int>(0);
    killer->exec("SELECT pg_terminate_backend($1, 5000)", {pid});
    EXPECT_THROW(tx.exec("SELECT 1"), Error);
    // The server can no longer confirm anything, so commit has to report failure too.
    EXPECT_THROW(tx.commit(), Error);
  }
  EXPECT_EQ(pool->openCount(), 0u);
  EXPECT_EQ(pool->exec("SELECT 7")[0].get<int>(0), 7);
}

TEST_F(PgTest, ConcurrentUseStaysWithinTheLimit) {
  // Six threads share two connections, so callers have to queue for a free one.
  auto p = Pool::open(databaseURL(), PoolOptions{.maxOpen = 2, .maxIdle = 2});
  std::atomic<int> sum{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        sum += p->exec("SELECT $1::int + $2::int", {t, i})[0].get<int>(0);
        std::size_t n = p->openCount();
        std::size_t prev = most.load();
        // Keeps the highest count seen. A failed exchange reloads prev, and the loop ends once n
        // is stored or is no longer the larger.
        while (n > prev && !most.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each t is added 15 times and each i from 0 to 14 six times: 15 * 15 + 6 * 105 = 855.
  EXPECT_EQ(sum.load(), 15 * (0 + 1 + 2 + 3 + 4 + 5) + 6 * (14 * 15 / 2));
  EXPECT_LE(most.load(), 2u);
}

// A value holding NUL cannot go out as a C string: it is refused, never cut
// at the NUL, and nothing is written.
TEST_F(PgTest, RefusesParametersHoldingNul) {
  pool->exec("CREATE TABLE nul_check (name text NOT NULL)");
  // The lengths are given because a string built from the bare literal would stop at its first
  // NUL. The NUL stands first, in the middle and alone.
  for (const std::string& v : {std::string("\0hidden", 7), std::string("a\0b", 3), std::string(1, '\0')}) {
    try {
      pool->exec("INSERT INTO nul_check (name) VALUES ($1)", {v});
      ADD_FAILURE() << "accepted a parameter holding NUL";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "pg: parameter $1 contains U+0000, which PostgreSQL text cannot hold");
    }
    // Parameters after the first are checked as well.
    EXPECT_THROW(pool->exec("SELECT $1::text, $2::text", {"fine", v}), std::invalid_argument);
  }
  EXPECT_EQ(pool->exec("SELECT count(*) FROM nul_check")[0].get<std::int64_t>(0), 0);
}

// COPY rows arrive as they were added, whatever a text holds: the format's
// own separators, escapes and NULL marker inside a text stay text. The rows
// go out in several pieces.
TEST_F(PgTest, CopiedRowsArriveAsTheyAre) {
  pool->exec("CREATE TABLE copied (k integer PRIMARY KEY, t text, n bigint, f double precision)");
  const std::vector<std::string> texts = {
      "plain", "", "tab\there", "line\nbreak", "carriage\rreturn", "back\\slash", "\\N", "\\t",
      "\u00fcml\u00e4ut \u2603", "comma, \"quote\" 'apostrophe'", std::string(300'000, 'x') + "\t\\end"};
  const std::vector<double> numbers = {0.1, -2.5e300, 5e-324, std::numeric_limits<double>::infinity(), 7};
  CopyRows rows;
  // The smallest 64-bit integer is written as a subtraction because its magnitude does not fit a
  // signed literal.
  for (std::size_t k = 0; k < texts.size(); ++k)
    rows.integer(static_cast<std::int64_t>(k)).text(texts[k]).integer(-9'223'372'036'854'775'807 - 1).number(
        numbers[k % numbers.size()]).endRow();
  rows.integer(100).null().integer(9'223'372'036'854'775'807).null().endRow();
  EXPECT_EQ(rows.rows(), texts.size() + 1);
  // Guards the test's own premise: if the long text were shortened, the data might no longer need
  // several pieces.
  ASSERT_GT(rows.data().size(), 256u * 1024);

  Tx tx = pool->begin();
  Result r = tx.copyIn("COPY copied (k, t, n, f) FROM STDIN", rows);
  EXPECT_EQ(r.rowsAffected(), static_cast<std::int64_t>(texts.size() + 1));
  tx.commit();

  Result got = pool->exec("SELECT k, t, n, f FROM copied ORDER BY k");
  ASSERT_EQ(got.rows(), static_cast<int>(texts.size() + 1));
  for (std::size_t k = 0; k < texts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].get<std::string>("t"), texts[k]);
    EXPECT_EQ(got[k].get<std::int64_t>("n"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(got[k].get<double>("f"), numbers[k % numbers.size()]);
  }
  // Key 100 sorts after keys 0 to 10, so the row of nulls comes last.
  const Row last = got[static_cast<int>(texts.size())];
  EXPECT_TRUE(last.isNull("t"));
  EXPECT_TRUE(last.isNull("f"));
  EXPECT_EQ(last.get<std::int64_t>("n"), std::numeric_limits<std::int64_t>::max());
}

// A copy the server refuses, at its first row, at a later one or before any
// row, fails with the server's error and writes nothing, and the connection
// goes on serving its transaction's rollback and later statements. A text
// holding NUL is refused before anything is sent.
TEST_F(PgTest, RefusedCopiesWriteNothing) {
  PoolOptions oneConnection;
  // With a single connection, each later statement has to use the session that saw the refused
  // copy, unless the pool replaced it.
  oneConnection.maxOpen = 1;
  pool = Pool::open(databaseURL(), oneConnection);
  pool->exec("CREATE TABLE copied (k integer PRIMARY KEY CHECK (k > 0))");
  // The lease is a temporary that ends with this statement. Kept in a variable, it would hold the
  // only connection and leave begin waiting.
  const int backend = pool->acquire()->backendPID();
  auto rowsOf = [](std::vector<int> keys) {
    CopyRows rows;
    for (int k : keys) rows.integer(k).endRow();
    return rows;
  };
  // Key 0 breaks the check at the first row, the second 2 is a duplicate at the fourth, and a
  // missing table fails before any row is read.
  struct Case {
    const char* name;
    const char* sql;
    CopyRows rows;
    std::string_view sqlstate;
  } cases[] = {
      {"first row", "COPY copied (k) FROM STDIN", rowsOf({0, 1}), CheckViolation},
      {"late duplicate", "COPY copied (k) FROM STDIN", rowsOf({1, 2, 3, 2}), UniqueViolation},
      {"no such table", "COPY missing (k) FROM STDIN", rowsOf({1}), "42P01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tx tx = pool->begin();
    try {
      tx.copyIn(c.sql, c.rows);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
    }
    // The rollback has to come before the count: it frees the one connection, which the pool needs
    // for the next line.
    tx.rollback();
    EXPECT_EQ(pool->exec("SELECT count(*) FROM copied")[0].get<std::int64_t>(0), 0);
  }
  // The same process id shows that the refused copies did not cost the connection.
  EXPECT_EQ(pool->acquire()->backendPID(), backend);

  CopyRows rows;
  // The text call itself throws, with no copy begun.
  EXPECT_THROW(rows.text(std::string("a\0b", 3)), std::invalid_argument);
}

// A prepared statement costs one round trip at its first run on a
// connection, as at every later one; what the server refuses, in the
// preparation or in a run, is its error, and the connection goes on.
TEST_F(PgTest, PreparedStatementsRunInOneRoundTripEachTime) {
  pool->execScript("CREATE TABLE kept (id integer PRIMARY KEY, name text NOT NULL)");
  // Static, because a connection knows a prepared statement by the address of its text, which
  // therefore has to stay in place.
  static const Prepared insert("INSERT INTO kept (id, name) VALUES ($1, $2) RETURNING id * 10 AS tenfold");
  static const Prepared count("SELECT count(*) AS n FROM kept WHERE name = ANY($1::text[])");
  static const Prepared broken("SELEC $1::int");
  // Gives the number of round trips made during run. The counter covers the whole process, so
  // nothing else may talk to the server meanwhile.
  auto trips = [](auto&& run) {
    const std::uint64_t before = roundTrips();
    run();
    return roundTrips() - before;
  };
  {
    Lease conn = pool->acquire();
    const int backend = conn->backendPID();
    // Seven runs go past the sixth, from which the server may keep one plan for all values; the
    // generic_plans check below relies on that.
    for (int i = 1; i <= 7; ++i) {
      Result r;
      // The result is assigned to an outer variable so that it outlives the counted call.
      EXPECT_EQ(trips([&] { r = conn->exec(insert.sql(), {i, "n" + std::to_string(i)}); }), 1u) << i;
      EXPECT_EQ(r[0].get<int>("tenfold"), i * 10);
    }
    EXPECT_EQ(trips([&] {
                EXPECT_EQ(conn->exec(count.sql(), {textArray({"n1", "n3", "none"})})[0].get<std::int64_t>("n"), 2);
              }),
              1u);
    // Kept by the session, and planned once for any values by now.
    Result held = conn->exec("SELECT generic_plans FROM pg_prepared_statements WHERE statement = $1",
                             {std::string(insert.sql())});
    ASSERT_EQ(held.rows(), 1);
    EXPECT_GT(held[0].get<std::int64_t>("generic_plans"), 0);

    // A run the server refuses: its error; the statement stays prepared.
    try {
      // Id 1 was inserted by the loop, so the run fails although the preparation is sound.
      conn->exec(insert.sql(), {1, "again"});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), UniqueViolation);
    }
    EXPECT_EQ(trips([&] { conn->exec(insert.sql(), {8, "n8"}); }), 1u);

    // A preparation the server refuses: its error, each time it is tried.
    for (int i = 0; i < 2; ++i) {
      // The second round shows that a refused preparation is not remembered as done, since the
      // syntax error comes again.
      try {
        conn->exec(broken.sql(), {1});
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.sqlstate(), "42601");
      }
    }
    // n8 was stored and the refused row was not, so one name matches.
    EXPECT_EQ(conn->exec(count.sql(), {textArray({"n8", "again"})})[0].get<std::int64_t>("n"), 1);
    EXPECT_EQ(conn->backendPID(), backend);
    EXPECT_TRUE(conn->healthy());
  }

  // Another connection prepares it again, also in one round trip; so does
  // the one that replaces a connection lost.
  auto other = Pool::open(databaseURL());
  // Opens the connection beforehand, so that the count below covers the statement alone.
  other->ping();
  EXPECT_EQ(trips([&] { EXPECT_EQ(other->exec(insert.sql(), {9, "n9"})[0].get<int>("tenfold"), 90); }), 1u);
  const int lost = other->acquire()->backendPID();
  EXPECT_TRUE(pool->exec("SELECT pg_terminate_backend($1, 5000)", {lost})[0].get<bool>(0));
  // Lets the pool find the loss and reconnect outside the counted call.
  other->ping();
  EXPECT_NE(other->acquire()->backendPID(), lost);
  EXPECT_EQ(trips([&] { EXPECT_EQ(other->exec(insert.sql(), {10, "n10"})[0].get<int>("tenfold"), 100); }), 1u);
  // Ids 1 to 7 from the loop, then 8, 9 and 10.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM kept")[0].get<std::int64_t>(0), 10);
}

// Instants beyond what the timestamp text can hold are refused, not wrapped.
TEST(Timestamp, RefusesInstantsItCannotWrite) {
  using namespace std::chrono;
  EXPECT_EQ(timestampText(at("9999-12-31T23:59:59Z")), "9999-12-31 23:59:59.000000+00");
  const Instant far = Instant::fromUnixSeconds(2'000'000'000'000LL);  // about the year 65000
  EXPECT_THROW(timestampText(far), std::out_of_range);
  // Building the parameter already throws, before there is any statement to send.
  EXPECT_THROW(Param{far}, std::out_of_range);
}

}  // namespace
}  // namespace velora::pg
