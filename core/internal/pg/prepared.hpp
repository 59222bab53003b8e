#pragma once
// A statement kept prepared, under a name of its own, on each connection
// that runs it: the server parses it once per connection and, from its
// sixth run there on, plans it no more when the plan it makes for any values
// is estimated to cost no more than the plans made for each run's values.
//
// Run it as any statement, with its sql() as the text (Pool::exec,
// Conn::exec, Tx::exec); a connection knows the text by its address as this
// statement. Its first run on a connection sends the preparation and the run
// together, in one round trip as an unprepared statement; later runs send
// the run alone. What the server refuses, in the preparation or in a run, is
// the statement's error as usual, and a preparation refused is tried again
// at the next run. Parameters keep the types of the first run, so each place
// that runs the statement passes the same kinds of values.
//
// Made once and kept (a function's static); the text is the caller's own
// constant.
#include <string>
#include <string_view>

namespace velora::pg {

class Prepared {
 public:
  explicit Prepared(std::string text);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  std::string_view sql() const { return text_; }

 private:
  std::string text_;
};

}  // namespace velora::pg
