#pragma once
// A thin RAII layer over libpq: a thread-safe connection pool, statements
// with positional parameters ($1, $2, ...), nullable values, JSON(B) as JSON
// text, instants independent of the server's time-zone settings, affected-row
// counts, transactions that roll back unless committed, whole scripts, and the
// SQLSTATE of a failure, and bulk writes through COPY ... FROM STDIN.
//
// Statement texts are always the caller's own constants; values only ever
// travel as parameters or as COPY data.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "timeutil/timeutil.hpp"

struct pg_conn;
struct pg_result;

namespace velora::pg {

// SQLSTATE codes the code base looks at.
inline constexpr std::string_view UniqueViolation = "23505";
inline constexpr std::string_view ExclusionViolation = "23P01";
inline constexpr std::string_view ForeignKeyViolation = "23503";
inline constexpr std::string_view CheckViolation = "23514";
inline constexpr std::string_view NotNullViolation = "23502";

// A failure of the database or of the connection. Messages start with "pg: ".
// Server errors carry their SQLSTATE and, where the server names them, the
// constraint, table and column concerned; connection failures have an empty
// SQLSTATE and say so (connectionFailed()); the layer's own refusals (a
// column read as the wrong type, a transaction used after its end) have
// neither.
class Error : public std::runtime_error {
 public:
  // Marks a connection that could not be opened, was lost, or was given up
  // when the server did not answer in time.
  struct Connection {};

  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(Connection, const std::string& message) : std::runtime_error(message), connection_(true) {}
  Error(const std::string& message, std::string sqlstate, std::string constraint = {}, std::string table = {},
        std::string detail = {})
      : std::runtime_error(message),
        sqlstate_(std::move(sqlstate)),
        constraint_(std::move(constraint)),
        table_(std::move(table)),
        detail_(std::move(detail)) {}

  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& constraint() const { return constraint_; }
  const std::string& table() const { return table_; }
  const std::string& detail() const { return detail_; }
  bool is(std::string_view code) const { return sqlstate_ == code; }
  // Whether the server reported the error (as opposed to a broken connection).
  bool fromServer() const { return !sqlstate_.empty(); }
  bool connectionFailed() const { return connection_; }
  // Whether the database could not answer, as opposed to refusing what was
  // asked: no connection or no answer in time; SQLSTATE classes 08
  // (connection), 53 (insufficient resources: too many clients, no memory or
  // disk), 57 (operator intervention: cancelled, statement time-out,
  // shutting down) and 58 (system error); a serialization failure or
  // deadlock (40001, 40P01); a table that is not there or may not be read
  // (42P01, 42501: a schema an operator moved or locked down). Integrity
  // violations and data errors are refusals, not outages.
  bool outage() const;

 private:
  bool connection_ = false;
  std::string sqlstate_;
  std::string constraint_;
  std::string table_;
  std::string detail_;
};

// The SQLSTATE of an exception when it is a server error of this layer
// (searched through std::nested_exception), else empty.
std::string sqlstateOf(const std::exception& e);
// Whether the exception, or one nested inside it (std::nested_exception), is
// a pg::Error that is an outage (Error::outage).
bool isOutage(const std::exception& e);

// JSON text for a json or jsonb parameter.
struct Json {
  std::string text;
};

// One positional parameter: its text form (none for NULL) and its type.
// Texts and integers go out untyped so that the server takes the type of the
// column, cast or function argument they meet ("$1::date", a JSONB column,
// an INTEGER argument); booleans, floats, instants and Json are typed.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string_view s) : value_(std::string(s)) {}
  Param(const std::string& s) : value_(s) {}
  Param(const char* s) : value_(std::string(s)) {}
  Param(bool b) : value_(b ? "t" : "f"), type_(16) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Param(T v) : value_(std::to_string(v)) {}
  Param(double v);
  Param(timeutil::Instant t);
  Param(const Json& j) : value_(j.text), type_(3802) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  const std::optional<std::string>& value() const { return value_; }
  unsigned type() const { return type_; }

 private:
  std::optional<std::string> value_;
  unsigned type_ = 0;  // 0: let the server decide
};

using Params = std::initializer_list<Param>;

// Text of an instant as a timestamptz literal ("2024-06-01 08:00:00.5+00").
std::string timestampText(timeutil::Instant t);
// A text[] literal of the items ("{\"a\",\"b\"}"), each quoted with its quotes
// and backslashes escaped, for a parameter cast to text[].
std::string textArray(const std::vector<std::string>& items);
// Parses a timestamptz or timestamp in the server's ISO output form, with or
// without an offset (none means UTC), " BC", "infinity" and "-infinity".
std::optional<timeutil::Instant> parseTimestamp(std::string_view s);

// Rows for COPY ... FROM STDIN in its text format, one value after the other
// in the statement's column order, each row closed by endRow(). Every value
// is escaped as it is added, so whatever a text holds it arrives as it is and
// cannot end a value or a row early. A text holding NUL (which PostgreSQL
// text cannot hold) is refused with std::invalid_argument.
class CopyRows {
 public:
  CopyRows& text(std::string_view s);
  CopyRows& integer(std::int64_t v);
  CopyRows& number(double v);
  CopyRows& null();
  void endRow();

  std::size_t rows() const { return rows_; }
  const std::string& data() const { return data_; }

 private:
  void startValue();
  std::string data_;
  bool inRow_ = false;
  std::size_t rows_ = 0;
};

class Result;

// A notification that arrived on a connection listening on its channel.
struct Notification {
  std::string channel;
  std::string payload;
  int senderPID = 0;  // the backend that sent it
};

namespace detail {
// The column names of one result, looked up once when the result arrives.
struct ColumnIndex;
// What a C++ type reads from: the column types each accepts.
enum class ColumnKind { Text, Integer, Boolean, Number, Instant };
template <class T>
struct columnKind;
template <>
struct columnKind<std::string> : std::integral_constant<ColumnKind, ColumnKind::Text> {};
template <>
struct columnKind<std::int64_t> : std::integral_constant<ColumnKind, ColumnKind::Integer> {};
template <>
struct columnKind<int> : std::integral_constant<ColumnKind, ColumnKind::Integer> {};
template <>
struct columnKind<bool> : std::integral_constant<ColumnKind, ColumnKind::Boolean> {};
template <>
struct columnKind<double> : std::integral_constant<ColumnKind, ColumnKind::Number> {};
template <>
struct columnKind<timeutil::Instant> : std::integral_constant<ColumnKind, ColumnKind::Instant> {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One row of a result. Code outside this layer reads values by column name,
// so the order of a SELECT list never matters and a value cannot land in the
// wrong member:
//
//   s.Name = row.get<std::string>("name");
//   s.Until = row.get<std::optional<timeutil::Instant>>("until_at");
//
// A name the result does not have, a name it has twice, or a column whose
// type the C++ type cannot hold (an integer read as text, a text read as a
// timestamp) throws a pg::Error naming the column at the first read, whatever
// the value. get<T> throws a pg::Error for a NULL; get<std::optional<T>>
// gives nothing for it. Text reads accept any type whose text form is the
// value itself (text, JSON, dates, identifiers), not numbers, booleans,
// timestamps or bytes.
//
// Reads by column index remain for tests that look at a statement's
// positions; they check neither name nor type. A row shares the result's
// data, so it stays valid after the Result is gone.
class Row {
 public:
  Row(std::shared_ptr<pg_result> r, std::shared_ptr<const detail::ColumnIndex> names, int row)
      : res_(std::move(r)), names_(std::move(names)), row_(row) {}

  // The index of the column of that name; throws when the result has no such
  // column or more than one.
  int column(std::string_view name) const;

  bool isNull(std::string_view name) const { return isNull(column(name)); }
  template <class T>
  T get(std::string_view name) const;

  bool isNull(int col) const;
  // The raw text of a value (empty for NULL).
  std::string_view raw(int col) const;
  std::string columnName(int col) const;

  template <class T>
  T get(int col) const;

 private:
  void check(int col) const;
  // Throws unless the column's type reads as the kind.
  void expectKind(int col, detail::ColumnKind kind) const;
  std::shared_ptr<pg_result> res_;
  std::shared_ptr<const detail::ColumnIndex> names_;
  int row_;
};

// The outcome of one statement; frees its libpq result when the last copy
// (or row) is gone.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* r);

  int rows() const;
  int columns() const;
  bool empty() const { return rows() == 0; }
  Row operator[](int row) const { return Row(res_, names_, row); }
  // Rows affected by an INSERT, UPDATE, DELETE (0 for other statements).
  std::int64_t rowsAffected() const;
  // The command tag ("INSERT 0 1", "COMMIT", ...).
  std::string commandTag() const;
  // Name of a column.
  std::string columnName(int col) const;

  class iterator {
   public:
    iterator(const Result* r, int i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const Result* r_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows()); }

  pg_result* raw() const { return res_.get(); }

 private:
  std::shared_ptr<pg_result> res_;
  std::shared_ptr<const detail::ColumnIndex> names_;
};

// How long a connection may keep its caller waiting. A database that stops
// answering (a frozen server, a lost network) must not hold a request longer
// than these.
struct Timeouts {
  // Opening a connection, start-up and session settings included.
  std::chrono::milliseconds connect{5000};
  // The session's statement_timeout; 0 leaves statements unbounded.
  std::chrono::milliseconds statement{30000};
  // How much longer than `statement` the client waits for an answer before it
  // gives the connection up (a frozen server never sends its cancellation).
  std::chrono::milliseconds grace{500};
};

namespace detail {
// The moment after which the connections of one pool stop waiting for the
// database (Pool::giveUpAt).
class Cutoff;
}  // namespace detail

// One open connection. Used through a Pool lease or a Tx, never by two
// threads at once. It speaks to the server without blocking: every wait for
// the socket has a deadline, and a connection that misses one is closed
// (broken() from then on) and the statement fails with a pg::Error.
class Conn {
 public:
  // Connects and prepares the session (UTC, ISO dates, UTF-8, the statement
  // time-out, TCP keep-alive unless the connection string says otherwise).
  explicit Conn(const std::string& conninfo, const Timeouts& timeouts = {},
                std::shared_ptr<const detail::Cutoff> cutoff = nullptr);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One statement with positional parameters.
  Result exec(std::string_view sql, Params params = {});
  Result exec(std::string_view sql, const std::vector<Param>& params);
  // A script of any number of statements, without parameters, in one call.
  void execScript(std::string_view sql);
  // One COPY ... FROM STDIN statement fed with the rows; its result counts
  // them. A row the server refuses fails the whole statement with its error.
  Result copyIn(std::string_view sql, const CopyRows& rows);

  // Whether the connection is usable (libpq's view, plus no pending input
  // while idle, which a terminated backend leaves behind).
  bool healthy();
  bool broken() const;
  // Whether the connection sits outside any transaction.
  bool idle() const;
  int backendPID() const;

  // For a connection that listens on a channel: the socket to wait on (-1
  // once closed), and the notifications that have arrived, read without
  // waiting. Throws a pg::Error when the connection is lost; it is broken()
  // from then on.
  int socket() const;
  std::vector<Notification> takeNotifications();

 private:
  Result run(std::string_view sql, const Param* params, std::size_t n);
  // Sends what is queued and collects every result of the statement(s) sent.
  pg_result* collect();
  // When the answer to a statement sent now is given up on.
  std::chrono::steady_clock::time_point answerDeadline() const;
  [[noreturn]] void abandonLate();
  // Whether the pool's cutoff has passed: nothing is sent or waited for.
  bool cutOff() const;
  // Sends what libpq has queued.
  void flushOut(std::chrono::steady_clock::time_point deadline);
  // The next result once it has arrived; null when none is left.
  pg_result* nextResult(std::chrono::steady_clock::time_point deadline);
  // Waits for the socket; false once the deadline has passed.
  bool waitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void abandon(const char* what);
  pg_conn* conn_ = nullptr;
  Timeouts timeouts_;
  std::shared_ptr<const detail::Cutoff> cutoff_;
};

class Pool;

// A connection lent by a pool; given back (or dropped when broken) on
// destruction.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  void giveBack();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A transaction on one leased connection: begun by Pool::begin, rolled back
// on destruction unless committed. After commit() or rollback() the
// transaction can no longer be used.
class Tx {
 public:
  explicit Tx(Lease lease);
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) {
    o.lease_.reset();
    o.done_ = true;
  }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Result exec(std::string_view sql, Params params = {});
  Result exec(std::string_view sql, const std::vector<Param>& params);
  void execScript(std::string_view sql);
  Result copyIn(std::string_view sql, const CopyRows& rows);
  void commit();
  // Rolls back now; does nothing after commit or rollback.
  void rollback() noexcept;
  bool done() const { return done_; }
  Conn& conn();

 private:
  std::optional<Lease> lease_;
  bool done_ = false;
};

struct PoolOptions {
  // Most connections open at once; 0 means no limit.
  std::size_t maxOpen = 0;
  // Most idle connections kept; the rest are closed when given back.
  std::size_t maxIdle = 8;
  Timeouts timeouts;
};

// A thread-safe pool of connections to one database. Connections are opened
// on demand; broken ones are dropped and replaced by new ones on the next
// call.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string (a URL or key=value pairs); connects
  // lazily. Throws pg::Error on a malformed string.
  static std::shared_ptr<Pool> open(const std::string& conninfo, PoolOptions options = {});
  ~Pool();

  // Connects once (or takes an idle connection) and runs a trivial statement.
  void ping();

  Result exec(std::string_view sql, Params params = {});
  Result exec(std::string_view sql, const std::vector<Param>& params);
  void execScript(std::string_view sql);
  Tx begin();
  Lease acquire();
  // A connection of its own with the pool's settings, outside the pool and
  // its count: for a session that stays open, such as a listener.
  std::unique_ptr<Conn> connect();
  // The same with limits of its own (the pool's cutoff still applies).
  std::unique_ptr<Conn> connect(const Timeouts& timeouts);

  // From `at` on, nothing made by this pool waits for the database any
  // longer: a connection being opened, a statement waiting for its answer
  // (on a lease, a transaction or a connection of connect()) and a caller
  // waiting for a free connection fail then with a pg::Error, and so does
  // every later one, at once. For shutdown, so that a database that stops
  // answering cannot hold the process; a later call only moves the moment
  // earlier.
  void giveUpAt(std::chrono::steady_clock::time_point at);

  // Closes every idle connection (leased ones close when given back).
  void closeIdle();
  std::size_t idleCount();
  std::size_t openCount();

 private:
  friend class Lease;
  struct Private {};

 public:
  Pool(Private, std::string conninfo, PoolOptions options);

 private:
  void release(std::unique_ptr<Conn> conn);

  std::string conninfo_;
  PoolOptions options_;
  std::shared_ptr<detail::Cutoff> cutoff_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
};

// Conversions of Row::get.
template <>
std::string Row::get<std::string>(int col) const;
template <>
std::int64_t Row::get<std::int64_t>(int col) const;
template <>
int Row::get<int>(int col) const;
template <>
bool Row::get<bool>(int col) const;
template <>
double Row::get<double>(int col) const;
template <>
timeutil::Instant Row::get<timeutil::Instant>(int col) const;

template <class T>
T Row::get(int col) const {
  if constexpr (detail::isOptional<T>::value) {
    if (isNull(col)) return std::nullopt;
    return get<typename T::value_type>(col);
  } else {
    static_assert(!std::is_same_v<T, T>, "unsupported column type");
  }
}

template <class T>
T Row::get(std::string_view name) const {
  const int col = column(name);
  if constexpr (detail::isOptional<T>::value) {
    expectKind(col, detail::columnKind<typename T::value_type>::value);
  } else {
    expectKind(col, detail::columnKind<T>::value);
  }
  return get<T>(col);
}

}  // namespace velora::pg
