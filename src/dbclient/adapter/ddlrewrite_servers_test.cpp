// Rewritten DDL run on real servers through their own command-line clients: a PostgreSQL table
// and index moved to another schema, a MariaDB table renamed and stripped of its foreign keys,
// and string literals read back unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/ddlrewrite.h"

namespace vl::dbclient::adapter {
namespace {

// A server started by a tests/services/ script that prints "PORT PASSWORD".
struct Server {
  // Owned here; Start moves the handle in, and it lives until the suite's reset() destroys this
  // object.
  std::unique_ptr<vl::testing::ServiceScript> svc;
  int port = 0;
  std::string password;

  // Null means failure, with the reason already recorded as a test failure, so callers need just a
  // null check.
  static std::unique_ptr<Server> Start(const char* script, const char* prefix, const char* what) {
    // The process id goes to the script as an argument; it differs between test processes that run
    // at the same time.
    auto svc =
        vl::testing::ServiceScript::Start(script, prefix, what, {std::to_string(::getpid())});
    // EXPECT rather than ASSERT, because ASSERT expands to a bare return, which does not compile
    // in a function that returns a value.
    EXPECT_TRUE(svc.has_value()) << svc.error().message();
    if (!svc) return nullptr;
    auto s = std::make_unique<Server>();
    s->svc = std::move(*svc);
    std::istringstream in(s->svc->output());
    // Takes two fields parted by white space: "5432 secret" gives port 5432 and password "secret".
    // Empty output or a port that is no number ends up in this branch.
    if (!(in >> s->port >> s->password)) {
      ADD_FAILURE() << s->svc->Unexpected().message();
      return nullptr;
    }
    return s;
  }
};

// "schema"."table", or `schema`.`table` for MariaDB.
std::string qualifyName(std::string_view schema, std::string_view table, bool mysql = false) {
  // Each part is quoted on its own so that the dot stays a separator; quoting the joined text
  // would name one identifier with a dot inside it.
  QuoteFunc q = mysql ? quoteIdentMySQL : quoteIdentANSI;
  return q(schema) + "." + q(table);
}

// Runs a script through the client; its output, or the client's error text.
Result<std::string> RunClient(ProcessSpec spec, std::string script) {
  // The SQL travels through standard input, not as an argument, so its quotes, backslashes and
  // line feeds need no further escaping.
  spec.stdin_data = std::move(script);
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(spec);
  if (!r) return Fail(r.error());
  if (!r->Success()) return Fail(r->StatusText() + ": " + r->err + r->out);
  return r->out;
}

// One server serves the whole suite and nothing is dropped between tests: schemas src and dst stay
// behind, so another test here that creates schemas needs other names.
class PostgresDDL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Server::Start("postgres.sh", "vl-pg", "postgres"); }
  static void TearDownTestSuite() { server_.reset(); }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so Psql can dereference server_
  // without a check of its own.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  Result<std::string> Psql(std::string script) {
    ProcessSpec spec;
    // -X ignores the user's psqlrc, and -q, -A and -t leave bare rows, one per line, which the
    // tests compare exactly. Without ON_ERROR_STOP psql would carry on after a failed statement
    // and still exit with success.
    spec.argv = {"psql",
                 "-X",
                 "-q",
                 "-A",
                 "-t",
                 "-v",
                 "ON_ERROR_STOP=1",
                 "-h",
                 "127.0.0.1",
                 "-p",
                 std::to_string(server_->port),
                 "-U",
                 "postgres",
                 "-d",
                 "postgres"};
    // libpq reads the password from this variable, so psql does not stop to prompt for it.
    spec.env_set = {"PGPASSWORD=" + server_->password};
    return RunClient(std::move(spec), std::move(script));
  }

  static std::unique_ptr<Server> server_;
};
std::unique_ptr<Server> PostgresDDL::server_;

TEST_F(PostgresDDL, TableAndIndexMovedToAnotherSchema) {
  // As pg_dump prints them; the literal and the comment name the source schema too.
  const std::string table =
      "CREATE TABLE src.orders (\n"
      "    id bigint NOT NULL,\n"
      "    note text DEFAULT 'src.orders'::text, -- copied from src.orders\n"
      "    CONSTRAINT orders_pkey PRIMARY KEY (id)\n"
      ");";
  // The index name carries no schema: PostgreSQL puts an index into its table's schema and accepts
  // no qualified name here.
  const std::string index =
      "CREATE INDEX orders_note_idx ON src.orders USING btree (lower(note)) WHERE (note IS NOT "
      "NULL);";
  // The originals stay in src for the whole test, so the moved statements succeed just because
  // they name dst.
  ASSERT_TRUE(Psql("CREATE SCHEMA src; CREATE SCHEMA dst;\n" + table + "\n" + index).has_value());

  std::string movedTable = RewriteSchemaQualifier("postgres", table, "src", "dst");
  // Position 0 shows that the qualifier changed right after CREATE TABLE; the two checks below
  // show that the literal and the comment kept theirs.
  EXPECT_EQ(movedTable.find("CREATE TABLE \"dst\".orders"), 0u) << movedTable;
  EXPECT_NE(movedTable.find("'src.orders'"), std::string::npos);
  EXPECT_NE(movedTable.find("-- copied from src.orders"), std::string::npos);

  auto [indexName, named] = createIndexName("postgres", index);
  ASSERT_TRUE(named);
  EXPECT_EQ(indexName, "orders_note_idx");
  // The name came back unquoted and is quoted again here, since the function puts its texts in as
  // given. The table is qualified and the index is not, which moves both.
  auto [movedIndex, ok] = rewriteCreateIndexHeader("postgres", index, quoteIdentANSI(indexName),
                                                   qualifyName("dst", "orders"));
  ASSERT_TRUE(ok);

  auto run = Psql(movedTable + "\n" + movedIndex);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  auto defs = Psql(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'dst' AND indexname = "
      "'orders_note_idx';\n"
      "SELECT column_default FROM information_schema.columns WHERE table_schema = 'dst' AND "
      "column_name = 'note';");
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  // psql ends each row with a line feed; the last one is trimmed so that the feed between the two
  // rows is the one left to split on.
  auto lines = Split(TrimSpace(*defs), "\n");
  ASSERT_EQ(lines.size(), 2u) << *defs;
  EXPECT_EQ(lines[1], "'src.orders'::text");

  // The catalog's own text of the moved index takes apart as the source's did.
  IndexParts parts = IndexDefinitionParts("postgres", lines[0]);
  ASSERT_TRUE(parts.ok) << lines[0];
  EXPECT_EQ(parts.items, std::vector<std::string>{"lower(note)"});
  EXPECT_EQ(parts.where, "(note IS NOT NULL)");
  EXPECT_EQ(createIndexName("postgres", lines[0]).first, "orders_note_idx");
  // And it can move back under a new name.
  auto [again, ok2] = rewriteCreateIndexHeader(
      "postgres", lines[0], quoteIdentANSI("orders_note_idx2"), qualifyName("src", "orders"));
  // A new name is needed because src.orders still has its first index, and index names are unique
  // within a schema.
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(Psql(again + ";").has_value()) << again;
}

TEST_F(PostgresDDL, StringLiteralsReadBack) {
  for (const std::string text : {"it's", "back\\slash", "''", "new\nline", "\xc3\xa9t\xc3\xa9"}) {
    // The backslash case relies on standard_conforming_strings being on, PostgreSQL's default: the
    // literal 'back\slash' is then taken as it stands.
    auto out = Psql("SELECT " + sqlStringLiteral("postgres", text) + ";");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, text + "\n");
  }
}

class MariaDBDDL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Server::Start("mariadb.sh", "vl-my", "mariadb"); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Batch mode without column names; -r keeps line breaks in values as they are.
  Result<std::string> Mariadb(std::string script) {
    ProcessSpec spec;
    // --no-defaults has to come first to be accepted, and keeps option files from changing the
    // output. The numeric host forces TCP; with "localhost" the client would use a socket and
    // ignore the port.
    spec.argv = {"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(server_->port),
                 "-u",      "root",          "-B", "-N",        "-r"};
    spec.env_set = {"MYSQL_PWD=" + server_->password};
    return RunClient(std::move(spec), std::move(script));
  }

  static std::unique_ptr<Server> server_;
};
std::unique_ptr<Server> MariaDBDDL::server_;

TEST_F(MariaDBDDL, TableStrippedOfForeignKeysAndRenamed) {
  // The default of note spells FOREIGN KEY inside a string, which a plain text search would take
  // for a constraint. The key by_customer is declared explicitly so that its survival can be
  // checked.
  ASSERT_TRUE(Mariadb("CREATE DATABASE src; CREATE DATABASE dst; USE src;\n"
                      "CREATE TABLE customers (id int PRIMARY KEY);\n"
                      "CREATE TABLE orders (\n"
                      "  id int PRIMARY KEY,\n"
                      "  customer_id int,\n"
                      "  note varchar(40) DEFAULT 'FOREIGN KEY (x)',\n"
                      "  KEY by_customer (customer_id),\n"
                      "  CONSTRAINT orders_customer FOREIGN KEY (customer_id) REFERENCES "
                      "customers (id) ON DELETE CASCADE\n"
                      ") ENGINE=InnoDB;")
                  .has_value());
  auto shown = Mariadb("SHOW CREATE TABLE src.orders;");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  // "orders<TAB>CREATE TABLE ...": the server's own text.
  std::string ddl(TrimSpace(shown->substr(shown->find('\t') + 1)));
  ASSERT_NE(ddl.find("FOREIGN KEY"), std::string::npos) << ddl;

  StrippedTable stripped = stripForeignKeyItems("mariadb", ddl);
  ASSERT_TRUE(stripped.ok) << ddl;
  // One, although the words FOREIGN KEY occur twice in the text.
  EXPECT_EQ(stripped.removed, 1);
  auto [renamed, ok] =
      rewriteCreateTableHeader("mariadb", stripped.text, qualifyName("dst", "orders_copy", true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(renamed.find("CREATE TABLE `dst`.`orders_copy` ("), 0u) << renamed;
  // Looks for REFERENCES because the default of note rightly still contains FOREIGN KEY.
  EXPECT_EQ(renamed.find("REFERENCES"), std::string::npos) << renamed;

  // The parent table is not in dst: the statement only runs without its foreign key.
  auto run = Mariadb(renamed + ";");
  ASSERT_TRUE(run.has_value()) << run.error().message() << "\n" << renamed;
  auto check = Mariadb(
      "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
      "'dst';\n"
      "SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'dst' AND "
      "TABLE_NAME = 'orders_copy' AND COLUMN_NAME = 'note';\n"
      "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = 'dst' AND "
      "INDEX_NAME = 'by_customer';");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  // In order: no foreign key in dst, the default as MariaDB reports it with its quotes, and one
  // STATISTICS row, as that view has a row per index column and by_customer has one.
  EXPECT_EQ(*check, "0\n'FOREIGN KEY (x)'\n1\n");
}

TEST_F(MariaDBDDL, StringLiteralsReadBack) {
  // The third text is two bytes, a backslash and a quote. Both are doubled in the literal; were
  // the backslash left single, it would escape the quote after it.
  for (const std::string text : {"it's", "back\\slash", "\\'", "tab\there", "\xc3\xa9t\xc3\xa9"}) {
    // -r prints values raw, so the text comes back byte for byte.
    auto out = Mariadb("SELECT " + sqlStringLiteral("mariadb", text) + ";");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, text + "\n");
  }
}

}  // namespace
}  // namespace vl::dbclient::adapter
