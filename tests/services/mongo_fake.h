// A loopback stand-in for a MongoDB server, for tests: no MongoDB server can run on this machine.
//
// It speaks the documented wire protocol (the OP_QUERY handshake, then OP_MSG) on 127.0.0.1 at
// a port the system picks, and serves the commands the adapter sends: hello, ping, listDatabases,
// listCollections, create (code 48 when present), drop (26 when missing), insert, find and
// getMore, killCursors, aggregate ($match, $sample, $skip, $limit, $project, the count $group,
// $collStats), count, distinct, update ($set, $unset, $inc, replacements, upserts), delete,
// listIndexes and createIndexes. Filters know equality, $eq $ne $gt $gte $lt $lte $in $nin
// $exists, $and and $or; dotted paths reach into embedded documents. It offers no sessions and
// no authentication.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vl::testing {

class MongoFake {
 public:
  MongoFake();  // listening when constructed
  ~MongoFake();
  MongoFake(const MongoFake&) = delete;
  MongoFake& operator=(const MongoFake&) = delete;

  int port() const;
  // mongodb://127.0.0.1:<port>/<db>
  std::string URI(std::string_view db = "") const;

  // Adds documents given as canonical or relaxed Extended JSON objects, creating the
  // collection; a document without _id gets an object id.
  void Insert(std::string_view db, std::string_view coll, std::string_view json_doc);
  // Creates an empty collection, or a view when `view_on` is given.
  void Create(std::string_view db, std::string_view coll, std::string_view view_on = "");
  // How many commands of this name have arrived (on any database).
  int Count(std::string_view command) const;
  // The number of documents each command of this name carried, in arrival order (insert,
  // update, delete).
  std::vector<int> ChunkSizes(std::string_view command) const;
  // The first stored document of `coll` matching the filter (Extended JSON), as canonical
  // Extended JSON, or "" when none does.
  std::string FindCanonical(std::string_view db, std::string_view coll,
                            std::string_view filter_json) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vl::testing
