#pragma once
// The names of the PostgreSQL layer that headers hold only by pointer or
// reference, without pg/pg.hpp and libpq.

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg
