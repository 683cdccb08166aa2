// Create scripts run on real PostgreSQL and MariaDB servers (through their command-line clients)
// and on SQLite files: one table with an identity, defaults, comments, a unique constraint, a
// check, an expression index, a partial index and a foreign key, described as each source gives
// it and created on each target, then read back from the target's catalog.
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
#include "base/testing/temp_dir.h"
#include "dbclient/adapter/file_policy.h"
#include "dbclient/adapter/sqlite.h"
#include "dbclient/adapter/transfer_ddl_exec.h"

namespace vl::dbclient::adapter {
namespace {

// Every adapter and client call in these tests passes this one context. ClientExec ignores it, so
// what bounds a client run is the timeout set in ClientExec::Run.
const QueryContext kCtx = Context::Background();

// Ties the port and password of a started server to the script handle that started it, so the
// three are created and released together.
struct Server {
  std::unique_ptr<vl::testing::ServiceScript> svc;
  int port = 0;
  std::string password;

  // Gives null after recording a test failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. SetUp turns that null into a fatal failure before a test body
  // can dereference it.
  static std::unique_ptr<Server> Start(const char* script, const char* prefix, const char* what) {
    auto svc =
        vl::testing::ServiceScript::Start(script, prefix, what, {std::to_string(::getpid())});
    EXPECT_TRUE(svc.has_value()) << svc.error().message();
    if (!svc) return nullptr;
    auto s = std::make_unique<Server>();
    s->svc = std::move(*svc);
    std::istringstream in(s->svc->output());
    // The script's output has to begin with the port, then whitespace, then the password, which is
    // read up to the next whitespace. Output of another shape counts as a failed start.
    if (!(in >> s->port >> s->password)) {
      ADD_FAILURE() << s->svc->Unexpected().message();
      return nullptr;
    }
    return s;
  }
};

// One statement a run of the engine's client: its error text is the server's own ("ERROR: ...
// already exists"), which is all the classifiers read.
class ClientExec : public execer {
 public:
  ClientExec(std::vector<std::string> argv, std::vector<std::string> env)
      : argv_(std::move(argv)), env_(std::move(env)) {}
  // The text goes to the client's standard input, where nothing can be bound, so a call with
  // arguments is refused before it is recorded or run. The closing semicolon is added here, so the
  // statement comes without one.
  Result<ExecResult> ExecContext(const QueryContext&, std::string_view sql,
                                 const std::vector<Value>& args) override {
    if (!args.empty()) return Fail("the client takes no arguments");
    // Recorded before the run, so a statement that the server rejects is in the list too. The
    // clash test counts on this when it expects exactly one entry after a failed CREATE TABLE.
    ran.emplace_back(sql);
    auto out = Run(std::string(sql) + ";");
    if (!out) return Fail(out.error());
    // The client's output is not parsed for a row count, so success reports zero rows.
    return ExecResult{0};
  }
  // Starts a new client process for each call and returns its standard output untrimmed. No
  // session state, such as an open transaction or a temporary table, lives on from one call to the
  // next. Scripts sent here directly are not added to `ran`, so the tests' own set-up and queries
  // do not disturb its count.
  Result<std::string> Run(std::string script) {
    ProcessSpec spec;
    spec.argv = argv_;
    spec.env_set = env_;
    spec.stdin_data = std::move(script);
    spec.timeout = std::chrono::seconds(60);
    auto r = RunProcess(spec);
    if (!r) return Fail(r.error());
    // Standard error comes first and the whole is trimmed, so the message can begin with the
    // server's own "ERROR:" text, which the clash test compares word for word.
    if (!r->Success()) return Fail(std::string(TrimSpace(r->err + r->out)));
    return r->out;
  }
  // The statements given to ExecContext, in order. A test clears it before the call it wants to
  // observe.
  std::vector<std::string> ran;

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
};

// ON_ERROR_STOP makes psql exit with a failure at the first bad statement; without it, a script
// read from standard input goes on and the run looks successful. -X skips the user's start-up
// file, and -q, -A and -t leave bare values, one row a line, which Read splits. The password
// travels in the environment, so there is no prompt.
std::unique_ptr<ClientExec> Psql(const Server& s, const std::string& db) {
  return std::make_unique<ClientExec>(
      std::vector<std::string>{"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                               "127.0.0.1", "-p", std::to_string(s.port), "-U", "postgres", "-d",
                               db},
      std::vector<std::string>{"PGPASSWORD=" + s.password});
}

// --no-defaults has to be the first option, or the client does not accept it; it keeps local
// option files from changing the run. -B and -N give plain rows without a header, in the same
// shape as Psql's output.
std::unique_ptr<ClientExec> Mariadb(const Server& s, const std::string& db) {
  std::vector<std::string> argv = {
      "mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(s.port),
      "-u",      "root",          "-B", "-N"};
  // With an empty name the client connects without a default database, which is how Target issues
  // CREATE DATABASE.
  if (!db.empty()) argv.push_back(db);
  return std::make_unique<ClientExec>(argv, std::vector<std::string>{"MYSQL_PWD=" + s.password});
}

// Fills the fields that each column needs; key, identity, default and comment keep their initial
// values until the caller sets them.
ColumnSpec Col(std::string name, std::string type, std::string native, std::string engine,
               bool nullable, int64_t size = 0) {
  ColumnSpec c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.NativeType = std::move(native);
  c.SourceEngine = std::move(engine);
  c.Nullable = nullable;
  c.Size = size;
  return c;
}

// The orders table as the PostgreSQL adapter describes it.
ObjectSpec PostgresOrders() {
  ObjectSpec s;
  s.Name = s.SourceName = "orders";
  s.Kind = "table";
  s.SourceEngine = "postgres";
  s.SourceSchema = "public";
  s.Comment = "customer orders";
  ColumnSpec id = Col("id", "bigint", "bigint", "postgres", false);
  id.PrimaryKey = true;
  id.Identity = IdentitySpec{false, 0, 0};
  ColumnSpec status = Col("status", "varchar", "character varying(20)", "postgres", false, 20);
  // The default carries PostgreSQL's cast syntax, which neither MySQL nor SQLite can parse. The
  // pairs with those targets expect no message about it, so they also test that it is translated.
  status.Default = "'open'::character varying";
  status.Comment = "where it stands";
  ColumnSpec qty = Col("qty", "int", "integer", "postgres", true);
  qty.Default = "1";
  s.Columns = {id, status, qty,
               Col("email", "varchar", "character varying(100)", "postgres", true, 100),
               Col("customer_id", "bigint", "bigint", "postgres", true)};
  // The two flags are unique, then primary: the primary key sets both, the e-mail key only the
  // first.
  Index pk{"orders_pkey", {"id"}, true, true};
  Index uq{"orders_email_key", {"email"}, true};
  // The column list has only a placeholder, since an expression has no column name; the text to
  // index is in Expressions. Code that quoted the placeholder as a column would produce an index
  // on a column that does not exist.
  Index lower{"orders_email_lower", {"(expression)"}};
  lower.Expressions = {"lower((email)::text)"};
  lower.Method = "btree";
  lower.Definition =
      "CREATE INDEX orders_email_lower ON public.orders USING btree (lower((email)::text))";
  Index open{"orders_open", {"customer_id"}};
  // The bare predicate, without the WHERE keyword. The warnings for MySQL and SQLite targets
  // repeat this text exactly, so a change here has to be made in the expected messages too.
  open.Where = "((status)::text = 'open'::text)";
  open.Method = "btree";
  open.Definition =
      "CREATE INDEX orders_open ON public.orders USING btree (customer_id) WHERE ((status)::text = "
      "'open'::text)";
  s.Indexes = {pk, uq, lower, open};
  // The unique key is described twice, here and among the indexes. The target must still end up
  // with one index for it, as the expected name lists show.
  s.Uniques = {{"orders_email_key", {"email"}}};
  // The text includes the CHECK keyword and its parentheses, while the MySQL description below has
  // the bare expression.
  s.Checks = {{"orders_qty_check", "CHECK ((qty > 0))"}};
  s.ForeignKeys = {{"orders_customer_id_fkey",
                    {"customer_id"},
                    "public",
                    "customers",
                    {"id"},
                    "CASCADE",
                    "NO ACTION"}};
  // The body is an ellipsis, so this text cannot be executed. The PostgreSQL to PostgreSQL pair
  // can succeed only if the statement is built from the fields above.
  s.NativeDDL = "-- Reconstructed from catalog metadata\nCREATE TABLE public.orders (...)";
  return s;
}

// The same table as the MySQL adapter describes a MariaDB one (no partial or expression
// indexes: the engine has neither).
ObjectSpec MySQLOrders() {
  ObjectSpec s;
  s.Name = s.SourceName = "orders";
  s.Kind = "table";
  s.SourceEngine = "mysql";
  s.SourceSchema = "shop";
  s.Comment = "customer orders";
  ColumnSpec id = Col("id", "bigint", "bigint(20)", "mysql", false);
  id.PrimaryKey = true;
  id.Identity = IdentitySpec{};
  ColumnSpec status = Col("status", "varchar", "varchar(20)", "mysql", false, 20);
  status.Default = "'open'";
  status.Comment = "where it stands";
  ColumnSpec qty = Col("qty", "int", "int(11)", "mysql", true);
  qty.Default = "1";
  s.Columns = {id, status, qty, Col("email", "varchar", "varchar(100)", "mysql", true, 100),
               Col("customer_id", "bigint", "bigint(20)", "mysql", true)};
  // The unique key appears only as an index here, with no Uniques entry. The index orders_customer
  // shares its name with the foreign key below, as it does in the table's own DDL. PRIMARY is the
  // engine's fixed name for a primary key; on PostgreSQL the test expects orders_pkey in its
  // place.
  s.Indexes = {Index{"PRIMARY", {"id"}, true, true}, Index{"email", {"email"}, true},
               Index{"orders_customer", {"customer_id"}}};
  s.Checks = {{"orders_qty", "`qty` > 0"}};
  // After the referenced columns come the delete rule and then the update rule. RESTRICT is the
  // engine's default, which is why the DDL below spells out only ON DELETE CASCADE.
  s.ForeignKeys = {
      {"orders_customer", {"customer_id"}, "shop", "customers", {"id"}, "CASCADE", "RESTRICT"}};
  // Unlike the PostgreSQL text, this is a complete statement. It names no schema, so it would
  // create the table in whichever database the client is connected to, and it needs `customers` to
  // exist there.
  s.NativeDDL =
      "CREATE TABLE `orders` (\n"
      "  `id` bigint(20) NOT NULL AUTO_INCREMENT,\n"
      "  `status` varchar(20) NOT NULL DEFAULT 'open' COMMENT 'where it stands',\n"
      "  `qty` int(11) DEFAULT 1,\n"
      "  `email` varchar(100) DEFAULT NULL,\n"
      "  `customer_id` bigint(20) DEFAULT NULL,\n"
      "  PRIMARY KEY (`id`),\n"
      "  UNIQUE KEY `email` (`email`),\n"
      "  KEY `orders_customer` (`customer_id`),\n"
      "  CONSTRAINT `orders_customer` FOREIGN KEY (`customer_id`) REFERENCES `customers` (`id`) "
      "ON DELETE CASCADE,\n"
      "  CONSTRAINT `orders_qty` CHECK (`qty` > 0)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='customer orders'";
  return s;
}

// The UNIQUE constraint has no name, so SQLite calls its index sqlite_autoindex_orders_1, and that
// name turns up in the lists expected on the other targets. An INTEGER PRIMARY KEY is the rowid
// itself and has no index, so none is listed for it on SQLite.
constexpr const char* kSQLiteOrders = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY);
CREATE TABLE orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  status VARCHAR(20) NOT NULL DEFAULT 'open',
  qty INT DEFAULT 1 CHECK (qty > 0),
  email VARCHAR(100) UNIQUE,
  customer_id BIGINT REFERENCES customers(id) ON DELETE CASCADE
);
CREATE INDEX orders_email_lower ON orders (lower(email));
CREATE INDEX orders_open ON orders (customer_id) WHERE status = 'open';
)sql";

// What the target's catalog says of the created table.
struct ReadBack {
  std::string indexes;  // names, sorted, joined by ","
  int foreignKeys = 0;
  int checks = 0;
  // Counts the table's comment and its columns' comments together: "customer orders" and the one
  // on status make 2. It stays 0 for SQLite, which does not store comments in its catalog.
  int comments = 0;
  bool operator==(const ReadBack&) const = default;
};
// gtest prints both sides of a failed comparison through this operator; without it a mismatch
// would show as raw bytes.
std::ostream& operator<<(std::ostream& o, const ReadBack& r) {
  return o << "{" << r.indexes << ", fk " << r.foreignKeys << ", checks " << r.checks
           << ", comments " << r.comments << "}";
}

// The two servers are shared by all tests of a suite, since starting them is slow compared with a
// statement, while the temporary directory belongs to one test. Tests stay apart by using a
// database name of their own.
class TransferServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = Server::Start("postgres.sh", "vl-pg", "postgres");
    my_ = Server::Start("mariadb.sh", "vl-my", "mariadb");
  }
  static void TearDownTestSuite() {
    pg_.reset();
    my_.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so Target and Read can dereference
    // both pointers.
    ASSERT_NE(pg_, nullptr);
    ASSERT_NE(my_, nullptr);
  }

  // A fresh database with the parent table, and an execer into it.
  std::unique_ptr<execer> Target(const std::string& engine, const std::string& db) {
    if (engine == "postgres") {
      // A database cannot be created from a connection to itself, so the statement goes through
      // the standard "postgres" database. The name is put in unquoted, so it must be a plain
      // lower-case identifier that this server does not have yet, such as pair1.
      auto admin = Psql(*pg_, "postgres");
      EXPECT_TRUE(admin->Run("CREATE DATABASE " + db + ";").has_value());
      auto e = Psql(*pg_, db);
      // The foreign key of orders points here, so this table has to exist before the key is added,
      // and its id has the same type as customer_id.
      EXPECT_TRUE(e->Run("CREATE TABLE customers (id bigint PRIMARY KEY);").has_value());
      return e;
    }
    if (engine == "mysql") {
      auto admin = Mariadb(*my_, "");
      EXPECT_TRUE(admin->Run("CREATE DATABASE " + db + ";").has_value());
      auto e = Mariadb(*my_, db);
      EXPECT_TRUE(e->Run("CREATE TABLE customers (id bigint PRIMARY KEY);").has_value());
      return e;
    }
    auto a = std::make_unique<SQLiteAdapter>();
    // Set before Connect, with the directory that the database file is placed in.
    a->SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
    EXPECT_TRUE(a->Connect(kCtx, dir_.File(db + ".db")).has_value());
    EXPECT_TRUE(a->Execute(kCtx, "CREATE TABLE customers (id INTEGER PRIMARY KEY)").has_value());
    // The adapter is itself an execer, so it is returned as one; Read casts it back to reach its
    // catalog methods.
    return a;
  }

  // `engine` must be the one that `target` was made for: the casts are on references, so a
  // mismatch throws std::bad_cast. For SQLite the answers come from the adapter, for the servers
  // from catalog queries through the client.
  ReadBack Read(const std::string& engine, execer& target) {
    ReadBack r;
    if (engine == "sqlite") {
      auto& a = dynamic_cast<SQLiteAdapter&>(target);
      auto ix = a.Indexes(kCtx, "orders");
      EXPECT_TRUE(ix.has_value());
      std::vector<std::string> names;
      for (const Index& i : *ix) names.push_back(i.Name);
      // Sorted here so that the comparison does not depend on the order in which the adapter lists
      // indexes.
      std::sort(names.begin(), names.end());
      r.indexes = Join(names, ",");
      r.foreignKeys = static_cast<int>(a.ForeignKeys(kCtx, "orders")->size());
      auto ddl = a.DDL(kCtx, "orders");
      // Splitting gives one piece more than there are matches: a DDL with a single CHECK falls
      // into two pieces, and 2 - 1 = 1. The match is case-sensitive.
      r.checks = static_cast<int>(Split(*ddl, "CHECK").size()) - 1;
      return r;
    }
    auto& c = dynamic_cast<ClientExec&>(target);
    // Four queries, each answering with one line, in the order in which the lines are read below.
    // STATISTICS has a row per index column, hence the DISTINCT. MariaDB sorts names without
    // regard to case, so PRIMARY comes after orders_open in the expected lists. Its foreign key
    // count covers the whole database, which works because orders is the only table there that has
    // any.
    std::string q =
        engine == "postgres"
            ? "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
              "tablename = 'orders';\n"
              "SELECT count(*) FROM pg_constraint WHERE conrelid = 'orders'::regclass AND contype "
              "= 'f';\n"
              "SELECT count(*) FROM pg_constraint WHERE conrelid = 'orders'::regclass AND contype "
              "= 'c';\n"
              "SELECT count(*) FROM pg_description WHERE objoid = 'orders'::regclass;\n"
            : "SELECT GROUP_CONCAT(DISTINCT INDEX_NAME ORDER BY INDEX_NAME) FROM "
              "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
              "'orders';\n"
              "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
              "CONSTRAINT_SCHEMA = DATABASE();\n"
              "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
              "DATABASE() AND TABLE_NAME = 'orders';\n"
              "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
              "DATABASE() AND TABLE_NAME = 'orders' AND TABLE_COMMENT <> '') + (SELECT COUNT(*) "
              "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
              "'orders' AND COLUMN_COMMENT <> '');\n";
    auto out = c.Run(q);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    auto lines = Split(TrimSpace(*out), "\n");
    EXPECT_EQ(lines.size(), 4u) << *out;
    // Indexing past a short result would be undefined. The empty ReadBack returned instead also
    // fails the caller's comparison, as each expected value has index names.
    if (lines.size() != 4) return r;
    r.indexes = lines[0];
    r.foreignKeys = std::stoi(lines[1]);
    r.checks = std::stoi(lines[2]);
    r.comments = std::stoi(lines[3]);
    return r;
  }

  static std::unique_ptr<Server> pg_;
  static std::unique_ptr<Server> my_;
  testing::TempDir dir_{"vl-xsrv"};
};
std::unique_ptr<Server> TransferServers::pg_;
std::unique_ptr<Server> TransferServers::my_;

// Each of the three descriptions is created on each of the three engines. A pair passes when the
// warnings, the foreign key statements and the catalog of the new table all agree with its entry.
TEST_F(TransferServers, OneTableFromEachSourceOnEachTarget) {
  // The SQLite description is read from a real file.
  SQLiteAdapter src;
  src.SetFilePolicy(AllowedRootsPolicy({dir_.path()}));
  ASSERT_TRUE(src.Connect(kCtx, dir_.File("source.db")).has_value());
  ASSERT_TRUE(src.Execute(kCtx, kSQLiteOrders).has_value());
  // This description comes out of the adapter, while the other two are written by hand above.
  auto sqliteSpec = SpecOf(kCtx, src, "orders");
  ASSERT_TRUE(sqliteSpec.has_value()) << sqliteSpec.error().message();

  struct Case {
    // Used only for the label in failure output; what drives the creation is the engine recorded
    // in the spec, together with `target`.
    const char* source;
    ObjectSpec spec;
    const char* target;
    // When this is not empty, createSQLObject must return an error even though the table exists
    // afterwards; the test still goes on to read the table back.
    std::vector<std::string> messages;  // of the CreateWarnings; none when it all went in
    // The check comes back only where source and target are the same engine, so the other six
    // pairs expect 0, without a message about it. On SQLite the PostgreSQL unique key shows up as
    // sqlite_autoindex_orders_1, since a constraint's index gets an automatic name there, while
    // MySQL's `email` keeps its own.
    ReadBack back;
  } cases[] = {
      {"postgres",
       PostgresOrders(),
       "postgres",
       {},
       {"orders_email_key,orders_email_lower,orders_open,orders_pkey", 1, 1, 2}},
      {"postgres",
       PostgresOrders(),
       "mysql",
       {"index orders_email_lower was not recreated: it indexes an expression that this target "
        "cannot be given as written",
        "index orders_open is recreated over every row: this target cannot express its WHERE "
        "((status)::text = 'open'::text)"},
       {"orders_email_key,orders_open,PRIMARY", 1, 0, 2}},
      {"postgres",
       PostgresOrders(),
       "sqlite",
       {"index orders_email_lower was not recreated: it indexes an expression that this target "
        "cannot be given as written",
        "index orders_open is recreated over every row: this target cannot express its WHERE "
        "((status)::text = 'open'::text)"},
       {"orders_open,sqlite_autoindex_orders_1", 1, 0, 0}},
      {"mysql", MySQLOrders(), "mysql", {}, {"email,orders_customer,PRIMARY", 1, 1, 2}},
      {"mysql", MySQLOrders(), "postgres", {}, {"email,orders_customer,orders_pkey", 1, 0, 2}},
      {"mysql", MySQLOrders(), "sqlite", {}, {"email,orders_customer", 1, 0, 0}},
      {"sqlite",
       *sqliteSpec,
       "sqlite",
       {},
       {"orders_email_lower,orders_open,sqlite_autoindex_orders_1", 1, 1, 0}},
      {"sqlite",
       *sqliteSpec,
       "postgres",
       {"index orders_email_lower was not recreated: it indexes an expression that this target "
        "cannot be given as written",
        "index orders_open is recreated over every row: this target cannot express its WHERE "
        "status = 'open'"},
       {"orders_open,orders_pkey,sqlite_autoindex_orders_1", 1, 0, 0}},
      {"sqlite",
       *sqliteSpec,
       "mysql",
       {"index orders_email_lower was not recreated: it indexes an expression that this target "
        "cannot be given as written",
        "index orders_open is recreated over every row: this target cannot express its WHERE "
        "status = 'open'"},
       {"orders_open,PRIMARY,sqlite_autoindex_orders_1", 1, 0, 0}},
  };
  int n = 0;
  for (const Case& tc : cases) {
    std::string label = std::string(tc.source) + " to " + tc.target;
    // Gives pair1 to pair9, so each pair has a database in which orders does not exist yet.
    std::string db = Sprintf("pair%d", ++n);
    auto target = Target(tc.target, db);
    ASSERT_NE(target, nullptr);
    QuoteFunc quote = QuoteForEngine(tc.target);
    auto r = createSQLObject(kCtx, *target, tc.target, false, quote, tc.spec);
    if (tc.messages.empty()) {
      EXPECT_TRUE(r.has_value()) << label << ": " << r.error().message();
    } else {
      // Fatal, because r.error() may be read only when the result holds an error.
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(CreateWarningMessages(r.error()), tc.messages)
          << label << ": " << r.error().message();
    }
    // The foreign keys run as separate statements once the table is there. Each pair expects a
    // count of 1, so a key that went in twice, or not at all, shows up in the comparison below.
    for (const DDLStatement& fk : RenderForeignKeyStatements(tc.target, tc.spec)) {
      auto ok = target->ExecContext(kCtx, fk.SQL, {});
      EXPECT_TRUE(ok.has_value()) << label << ": " << ok.error().message();
    }
    EXPECT_EQ(Read(tc.target, *target), tc.back) << label;
  }
}

// A suite of its own to gtest, so the inherited suite set-up starts both servers again for it.
// SetUp therefore requires MariaDB here as well, though the test below talks to PostgreSQL only.
class PostgresCreate : public TransferServers {};

// The steps build on one another in a single database: each call meets the tables and indexes that
// the earlier ones left behind, so they cannot be reordered.
TEST_F(PostgresCreate, ClashingIndexIsRenamed) {
  auto target = Target("postgres", "clash");
  auto& db = dynamic_cast<ClientExec&>(*target);
  // In PostgreSQL, index names are unique within a schema and not just within a table, so an index
  // on an unrelated table is enough to block the name.
  ASSERT_TRUE(
      db.Run("CREATE TABLE other (x int); CREATE INDEX idx_customer ON other (x);").has_value());
  ObjectSpec s = PostgresOrders();
  // Comments, checks and the other indexes are removed so that the clashing index is the only
  // thing left to warn about. The unique key remains in Uniques, which is why orders_email_key is
  // still expected below.
  s.Comment.clear();
  s.Columns[1].Comment.clear();
  s.Checks.clear();
  s.Indexes = {Index{"idx_customer", {"customer_id"}}};
  auto r = createSQLObject(kCtx, db, "postgres", false, quoteIdentANSI, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "orders was created, but: index idx_customer was created as orders_idx_customer, "
            "because the target already has an object named idx_customer");
  auto names = db.Run(
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
      "'orders';");
  // The newline is part of the expected text because Run returns the output as it came.
  EXPECT_EQ(*names, "orders_email_key,orders_idx_customer,orders_pkey\n");

  // With the three derived names taken as well, the first error is kept.
  ASSERT_TRUE(db.Run("DROP TABLE orders; CREATE INDEX orders_idx_customer ON other (x); "
                     "CREATE INDEX orders_idx_customer_2 ON other (x); CREATE INDEX "
                     "orders_idx_customer_3 ON other (x);")
                  .has_value());
  // The name idx_customer is still held by the other table, and now so are its replacements. The
  // call leaves orders in place without the index, and the next two steps start from that table.
  r = createSQLObject(kCtx, db, "postgres", false, quoteIdentANSI, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "orders was created, but: index idx_customer could not be created: ERROR:  relation "
            "\"idx_customer\" already exists");

  // If-not-exists on the existing table: the table statement passes, the rest runs against the
  // table as it is, and the index name is taken by now.
  db.ran.clear();
  r = createSQLObject(kCtx, db, "postgres", true, quoteIdentANSI, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(db.ran[0].starts_with("CREATE TABLE IF NOT EXISTS \"orders\" (")) << db.ran[0];
  // More than one statement shows that the call went on to the index after the table statement had
  // passed.
  EXPECT_GT(db.ran.size(), 1u);

  // Without the flag, the table statement's failure ends it.
  db.ran.clear();
  r = createSQLObject(kCtx, db, "postgres", false, quoteIdentANSI, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create orders: ERROR:  relation \"orders\" already exists");
  EXPECT_EQ(db.ran.size(), 1u);

  EXPECT_TRUE(dropSQLObject(kCtx, db, "postgres", "nope", true, quoteIdentANSI).has_value());
  // The engine name only selects the dialect here; the statement still reaches the PostgreSQL
  // server, and it is that server's error which has to be recognised.
  auto missing = dropSQLObject(kCtx, db, "sqlserver", "nope", true, quoteIdentANSI);
  EXPECT_TRUE(missing.has_value());  // plain DROP TABLE, its "does not exist" swallowed
  auto drop = dropSQLObject(kCtx, db, "postgres", "nope", false, quoteIdentANSI);
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().message(), "drop nope: ERROR:  table \"nope\" does not exist");
  // PostgreSQL refuses to truncate a table that another table's foreign key refers to; nothing
  // refers to orders, so the plain statement passes.
  EXPECT_TRUE(truncateSQLObject(kCtx, db, "postgres", "orders", quoteIdentANSI).has_value());
  EXPECT_EQ(db.ran.back(), "TRUNCATE TABLE \"orders\"");
}

}  // namespace
}  // namespace vl::dbclient::adapter
