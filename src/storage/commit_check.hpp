// What a group's transaction did when its COMMIT went unanswered (internal
// to storage): the transaction is all or nothing, so its first row tells.
// The row is looked up by the id the server gave it and compared by ident
// and record on another connection of the pool, as a causal read on a
// cluster node. The record too: a server that crashed before the COMMIT
// took effect gives the transaction's ids out again, and the next row under
// that id may well carry the same ident (the same device's next record).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/pool.hpp"
#include "storage/record_store.hpp"

namespace storage {

enum class CommitCheck { committed, absent, unknown };

// Tries again, with pauses growing to a second, until `deadline` (a
// failover refuses connections and reads until the cluster has dropped the
// lost node); unknown when no read succeeded by then. A row found absent is
// read again until its absence has held for two seconds (unknown when the
// deadline comes first): the COMMIT may still be on its way. On the server
// that `committer` (the session that sent the COMMIT) is on, absence counts
// only once that session is idle or gone: a COMMIT under way there (a slow
// disk, a cluster's replication) is carried out even after its connection
// was cut, however long it takes.
boost::asio::awaitable<CommitCheck> checkCommit(Pool& pool, std::string table, std::uint64_t firstRowId,
                                                std::string firstRowIdent, std::string firstRowJson,
                                                Connection::ServerSession committer,
                                                std::chrono::steady_clock::time_point deadline,
                                                SameJson sameJson = nullptr);

}  // namespace storage
