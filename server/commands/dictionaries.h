// The server's dictionaries, kept in its own tables:
// - keyword dictionaries (quirn_ke_dicts, quirn_ke_items): named lists of numbered terms. Their
//   terms are taken whole when text is segmented and are preferred as keywords; the text-mining
//   engine loads them by name (quirn_ke_dicts.loaded) and names a loaded one by its handle,
//   which is the dictionary's number;
// - sort dictionaries (quirn_sort_dicts, quirn_sort_items): named lists of values in the order
//   they are to sort in, with a head record the server keeps as it came. Statements sort by one
//   with the collation sortdict_<name> (ORDER BY city COLLATE sortdict_cities).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/service.h"
#include "sql/db.h"
#include "sql/segmentation.h"

namespace quirnd {

// The terms of the keyword dictionaries as segmentation uses them: built after a change of the
// items (or of the whole database) by the first request that needs them, and kept for the
// requests after it, for all dictionaries (0) and for each loaded one that is asked for. What
// they hold is counted in the server's memory budget.
class Service::TermCache {
  public:
    // What the terms were built from: the server's schema changes and the items' changes.
    struct Generation {
        uint64_t schema = 0, items = 0;
        bool operator==(const Generation&) const = default;
    };
    explicit TermCache(MemoryBudget& budget) : budget_(budget) {}
    // The terms of dict kept for this generation; null when there are none.
    std::shared_ptr<const Terms> find(int64_t dict, const Generation& g);
    // Reads and keeps the terms of dict for this generation; null with kServerBusy when the
    // budget has no room for them, or with the code of a read that failed (kSqlError).
    std::shared_ptr<const Terms> build(Database& db, int64_t dict, const Generation& g,
                                       int32_t& code);

  private:
    struct Kept {
        Generation generation;
        std::shared_ptr<const Terms> terms;
    };
    MemoryBudget& budget_;
    std::mutex mu_;
    std::map<int64_t, Kept> kept_;
};

// The prefix of the collations of the sort dictionaries.
inline constexpr std::string_view kSortCollationPrefix = "sortdict_";

// The orders of the sort dictionaries as the collations read them: for each dictionary (by its
// name in ASCII lower case) the place of each of its values. A value the dictionary holds sorts
// by its place, before every value it does not hold; those sort as BINARY does. A name no
// dictionary has (or one dropped) sorts everything as BINARY.
class Service::SortOrders {
  public:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Ranks = std::unordered_map<std::string, int64_t, Hash, std::equal_to<>>;

    explicit SortOrders(MemoryBudget& budget) : budget_(budget) {}
    // Lets the connection find the collations when a statement names one.
    void attach(sqlite3* db);
    // The order of a dictionary read from the database and not yet in force; no ranks when the
    // dictionary is gone.
    struct Order {
        std::string key;  // the name in lower case
        std::shared_ptr<const Ranks> ranks;
    };
    // Reads the order of a dictionary as the caller's transaction sees it, counting what it
    // holds in the server's budget (whatever the limit when force). kOk; kServerBusy when the
    // budget has no room for it; kSqlError when the read failed.
    int32_t read(Database& db, std::string_view name, Order& out, bool force = false);
    // Puts an order in force (or takes the dictionary's out). Called after the change commits,
    // while the writers' turn is still held, so that orders are put in force in the order of
    // their commits.
    void install(Order order);
    // The order in force of a dictionary (by its name in lower case); null when there is none.
    std::shared_ptr<const Ranks> find(std::string_view lowerName);

  private:
    static void needed(void* self, sqlite3* db, int textRep, const char* name);
    MemoryBudget& budget_;
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Ranks>, Hash, std::equal_to<>> orders_;
};

}  // namespace quirnd
