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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db.h"
#include "segmentation.h"
#include "service.h"

namespace quirnd {

// The terms of one keyword dictionary, or of all of them (dict 0).
Terms dictionaryTerms(Database& db, int64_t dict);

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

    // Lets the connection find the collations when a statement names one.
    void attach(sqlite3* db);
    // Reads the order of a dictionary from the database and puts it in force (or takes it out
    // when the dictionary is gone). Called while the writers' turn is held, so that orders are
    // put in force in the order of their commits.
    bool reload(Database& db, std::string_view name);
    // The order in force of a dictionary (by its name in lower case); null when there is none.
    std::shared_ptr<const Ranks> find(std::string_view lowerName);

  private:
    static void needed(void* self, sqlite3* db, int textRep, const char* name);
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Ranks>, Hash, std::equal_to<>> orders_;
};

}  // namespace quirnd
