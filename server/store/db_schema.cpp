// The tables of history.sqlite: the contract between the server and the
// script worker, which both create them if absent. SQLite keeps each CREATE
// text as written, so the worker sees exactly these definitions.

#include <sqlite3.h>

#include "server/store/background_indexes.h"
#include "server/store/db.h"

namespace quorvex::server::db {

const char* const kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS WorkspacePreference(name TEXT PRIMARY KEY,value TEXT NOT NULL,"
    "updatedAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS Audit(id TEXT PRIMARY KEY,action TEXT NOT NULL,createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS Profile(profileId TEXT PRIMARY KEY,accountId TEXT,countryCode TEXT,"
    "currencyCode TEXT,timezone TEXT,marketplace TEXT,accountName TEXT,provenance TEXT NOT NULL,"
    "active INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS Entity(profileId TEXT,resource TEXT,entityId TEXT,fields TEXT NOT NULL,"
    "provenance TEXT NOT NULL,syncedAt TEXT NOT NULL,PRIMARY KEY(profileId,resource,entityId));"
    "CREATE TABLE IF NOT EXISTS Metric(profileId TEXT,kind TEXT,date TEXT,dimensionKey TEXT,"
    "campaignId TEXT,adGroupId TEXT,impressions REAL,clicks REAL,cost REAL,sales REAL,purchases REAL,"
    "fields TEXT,provenance TEXT,syncedAt TEXT,PRIMARY KEY(profileId,kind,date,dimensionKey));"
    "CREATE TABLE IF NOT EXISTS SyncJob(id TEXT PRIMARY KEY,connectionId TEXT NOT NULL DEFAULT 'ads',"
    "profileId TEXT NOT NULL,resource TEXT NOT NULL,status TEXT NOT NULL,startedAt TEXT,"
    "completedAt TEXT,createdAt TEXT NOT NULL,recordsFetched INTEGER DEFAULT 0,"
    "recordsCreated INTEGER DEFAULT 0,recordsUpdated INTEGER DEFAULT 0,"
    "recordsSkipped INTEGER DEFAULT 0,errorCount INTEGER DEFAULT 0,cursor TEXT,reportId TEXT,"
    "startDate TEXT,endDate TEXT,attempts INTEGER DEFAULT 0,nextAttemptAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS SyncCheckpoint(profileId TEXT,resource TEXT,syncCursor TEXT,"
    "lastSuccessfulSync TEXT,lastRequestedRange TEXT,apiVersion TEXT NOT NULL,"
    "PRIMARY KEY(profileId,resource));"
    "CREATE TABLE IF NOT EXISTS SyncError(id TEXT PRIMARY KEY,jobId TEXT,category TEXT NOT NULL,"
    "message TEXT NOT NULL,createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS PlenkProductMetadata(marketplace TEXT NOT NULL,asin TEXT NOT NULL,"
    "title TEXT NOT NULL DEFAULT '',productType TEXT NOT NULL DEFAULT '',imageUrl TEXT,"
    "colors TEXT NOT NULL DEFAULT '[]',lastSeenAt TEXT NOT NULL,price REAL,"
    "PRIMARY KEY(marketplace,asin));"
    "CREATE TABLE IF NOT EXISTS PlenkSalesDaily(marketplace TEXT NOT NULL,asin TEXT NOT NULL,"
    "saleDate TEXT NOT NULL,units INTEGER NOT NULL DEFAULT 0,cancelled INTEGER NOT NULL DEFAULT 0,"
    "returned INTEGER NOT NULL DEFAULT 0,grossSales REAL NOT NULL DEFAULT 0,"
    "royalties REAL NOT NULL DEFAULT 0,productType TEXT NOT NULL DEFAULT '',"
    "title TEXT NOT NULL DEFAULT '',lastSeenAt TEXT NOT NULL,royalty REAL,observedAt TEXT,"
    "PRIMARY KEY(marketplace,asin,saleDate));"
    "CREATE TABLE IF NOT EXISTS ProductReview(id TEXT PRIMARY KEY,asin TEXT NOT NULL,"
    "marketplace TEXT NOT NULL DEFAULT 'US',designName TEXT,designId TEXT,productType TEXT,"
    "headline TEXT NOT NULL,comment TEXT NOT NULL,author TEXT,reviewDate TEXT NOT NULL,"
    "rating REAL NOT NULL DEFAULT 5.0,verifiedPurchase INTEGER DEFAULT 1,imageUrl TEXT,bsr INTEGER,"
    "lastSold TEXT,reviewUrl TEXT,reviewImages TEXT DEFAULT '[]',createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS BsrSnapshot(factId TEXT NOT NULL,marketplace TEXT NOT NULL,"
    "asin TEXT NOT NULL,observedAt TEXT NOT NULL,rank INTEGER NOT NULL,category TEXT,"
    "source TEXT NOT NULL,provenance TEXT NOT NULL,PRIMARY KEY(factId,marketplace,asin,observedAt));"
    "CREATE TABLE IF NOT EXISTS BsrWatchlist(asin TEXT NOT NULL,marketplace TEXT NOT NULL,"
    "isWatched INTEGER NOT NULL DEFAULT 1,note TEXT,updatedAt TEXT NOT NULL,"
    "PRIMARY KEY(asin,marketplace));"
    "CREATE TABLE IF NOT EXISTS AutomationRule(id TEXT PRIMARY KEY,name TEXT NOT NULL,"
    "isEnabled INTEGER NOT NULL DEFAULT 1,conditionsJson TEXT NOT NULL,actionType TEXT NOT NULL,"
    "actionValue TEXT NOT NULL,scope TEXT NOT NULL DEFAULT 'ALL_CAMPAIGNS',"
    "schedule TEXT NOT NULL DEFAULT 'EVERY_SYNC',lastRunAt TEXT,createdAt TEXT NOT NULL,"
    "ruleType TEXT NOT NULL DEFAULT 'METRIC',scheduleConfigJson TEXT DEFAULT '{}');"
    "CREATE TABLE IF NOT EXISTS AutomationLog(id TEXT PRIMARY KEY,ruleName TEXT NOT NULL,"
    "campaignId TEXT,campaignName TEXT,actionType TEXT NOT NULL,previousValue TEXT,newValue TEXT,"
    "reason TEXT NOT NULL,createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS AdsSmartBidsConfig(id TEXT PRIMARY KEY,"
    "isAutoBiddingEnabled INTEGER NOT NULL DEFAULT 0,globalTargetAcos REAL NOT NULL DEFAULT 0.15,"
    "minBidFloor REAL NOT NULL DEFAULT 0.05,maxBidCeiling REAL NOT NULL DEFAULT 1.50,"
    "bidStepPct REAL NOT NULL DEFAULT 0.05,updatedAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS RuleProposal(id TEXT PRIMARY KEY,ruleId TEXT NOT NULL,"
    "campaignId TEXT NOT NULL,campaignName TEXT,proposedAction TEXT NOT NULL,reason TEXT NOT NULL,"
    "metricsJson TEXT NOT NULL,status TEXT NOT NULL DEFAULT 'PENDING',createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ProductPriceOverride(asin TEXT PRIMARY KEY,price REAL NOT NULL,"
    "updatedAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS PendingAmazonPriceUpdates(id TEXT PRIMARY KEY,asin TEXT NOT NULL,"
    "designId TEXT,marketplace TEXT,productType TEXT,title TEXT,oldPrice REAL,newPrice REAL NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'pending',createdAt TEXT NOT NULL,updatedAt TEXT,error TEXT);"
    "CREATE TABLE IF NOT EXISTS PendingAmazonDeletions(id TEXT PRIMARY KEY,designName TEXT NOT NULL,"
    "plenkDesignId TEXT,status TEXT NOT NULL DEFAULT 'pending',createdAt TEXT NOT NULL,"
    "completedAt TEXT,error TEXT);"
    "CREATE TABLE IF NOT EXISTS ExternalAdRecords(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "channel TEXT NOT NULL,date TEXT NOT NULL,endDate TEXT,spend REAL NOT NULL DEFAULT 0,"
    "impressions REAL NOT NULL DEFAULT 0,clicks REAL NOT NULL DEFAULT 0,"
    "orders REAL NOT NULL DEFAULT 0,units REAL NOT NULL DEFAULT 0,revenue REAL NOT NULL DEFAULT 0,"
    "source TEXT NOT NULL DEFAULT 'manual',campaignName TEXT,notes TEXT,createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS RoyaltyGroupSettings(id INTEGER PRIMARY KEY CHECK(id=1),"
    "settings TEXT NOT NULL,updatedAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS RoyaltyGroupIntelligenceHistory(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "recordedAt TEXT NOT NULL,source TEXT NOT NULL,summary TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ImportFact(id TEXT PRIMARY KEY,importType TEXT NOT NULL,"
    "payload TEXT NOT NULL,provenance TEXT,recordedAt TEXT NOT NULL,uploadedAt TEXT);"
    "CREATE TABLE IF NOT EXISTS ImportUndo(factId TEXT PRIMARY KEY,undoneAt TEXT NOT NULL);";

// The server's own additions, after the contract tables: indexes for the
// sales and dashboard routes, and change marks that let the sums of those
// routes know which rows were touched since they last read them. Neither
// changes what a statement of the script worker returns or writes: the
// triggers only count, per block of 4096 rowids, how often rows of that
// block were inserted, updated or deleted. A row that INSERT OR REPLACE (or
// UPDATE OR REPLACE) removes fires no delete trigger, so the BEFORE triggers
// mark the block of a row holding the key about to be written.
#define QUORVEX_BUMP(change, rowid) \
  "INSERT INTO " change "(block,version) VALUES(" rowid ">>12,1) " \
  "ON CONFLICT(block) DO UPDATE SET version=version+1;"
#define QUORVEX_BUMP_HOLDER_OF_NEW_KEY(change, table, key) \
  "INSERT INTO " change "(block,version) SELECT rowid>>12,1 FROM " table " WHERE " key " " \
  "ON CONFLICT(block) DO UPDATE SET version=version+1;"
#define QUORVEX_CHANGE_MARK(change, table, key)                                                      \
  "CREATE TABLE IF NOT EXISTS " change "(block INTEGER PRIMARY KEY,version INTEGER NOT NULL)",       \
  "CREATE TRIGGER IF NOT EXISTS " change "_insert AFTER INSERT ON " table " BEGIN "                  \
      QUORVEX_BUMP(change, "NEW.rowid") " END",                                                       \
  "CREATE TRIGGER IF NOT EXISTS " change "_replace BEFORE INSERT ON " table " BEGIN "                \
      QUORVEX_BUMP_HOLDER_OF_NEW_KEY(change, table, key) " END",                                      \
  "CREATE TRIGGER IF NOT EXISTS " change "_update AFTER UPDATE ON " table " BEGIN "                  \
      QUORVEX_BUMP(change, "OLD.rowid") QUORVEX_BUMP(change, "NEW.rowid") " END",                     \
  "CREATE TRIGGER IF NOT EXISTS " change "_update_replace BEFORE UPDATE ON " table " BEGIN "         \
      QUORVEX_BUMP_HOLDER_OF_NEW_KEY(change, table, key) " END",                                      \
  "CREATE TRIGGER IF NOT EXISTS " change "_delete AFTER DELETE ON " table " BEGIN "                  \
      QUORVEX_BUMP(change, "OLD.rowid") " END"
constexpr const char* kServerSchemaStatements[kServerSchemaStatementCount] = {
    // Every column the day's, the periods' and the trend's figures read, so
    // that they never visit the table; observedAt second gives a day's newest
    // sales in order. It replaces an earlier, narrower index.
    "CREATE INDEX IF NOT EXISTS PlenkSalesDaily_saleDay ON PlenkSalesDaily"
    "(saleDate,observedAt,units,cancelled,returned,royalty,grossSales,marketplace)",
    "DROP INDEX IF EXISTS PlenkSalesDaily_saleDate",
    "CREATE INDEX IF NOT EXISTS PlenkSalesDaily_observedAt ON PlenkSalesDaily(observedAt,saleDate)",
    QUORVEX_CHANGE_MARK("PlenkSalesDailyChange", "PlenkSalesDaily",
                        "marketplace=NEW.marketplace AND asin=NEW.asin AND saleDate=NEW.saleDate"),
    // The sold products by the key the momentum list groups them by, so that
    // one product's first sold row is found without reading the table.
    "CREATE INDEX IF NOT EXISTS PlenkSalesDaily_soldProduct ON PlenkSalesDaily"
    "(UPPER(TRIM(asin)),UPPER(TRIM(marketplace))) WHERE (units - cancelled) > 0",
    // A sold product's listings, for the recent sales' catalog rows.
    "CREATE INDEX IF NOT EXISTS PlenkProductMetadata_asin ON PlenkProductMetadata(asin,marketplace)",
    // A product's listings in every marketplace, matched as the price change
    // matches them (SQLite's UPPER and TRIM of the stored ASIN). SQLite uses
    // an expression index only where a statement writes the same expression.
    "CREATE INDEX IF NOT EXISTS PlenkProductMetadata_asinKey ON PlenkProductMetadata(UPPER(TRIM(asin)))",
    // The price-update queue only grows: the extension's poll reads the
    // pending rows alone, and a completion finds a design's rows without
    // reading the whole queue.
    "CREATE INDEX IF NOT EXISTS PendingAmazonPriceUpdates_pending ON PendingAmazonPriceUpdates(createdAt) "
    "WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS PendingAmazonPriceUpdates_designId ON PendingAmazonPriceUpdates(designId)",
    // The catalog facts oldest first, as the momentum list reads them, without
    // reading every fact and sorting. Partial, so that only statements about
    // the catalog facts can use it (written with the list's very condition).
    "CREATE INDEX IF NOT EXISTS ImportFact_catalog ON ImportFact(recordedAt) "
    "WHERE importType IN ('products', 'listings')",
    // The campaigns' cost by day. Partial, so that only statements about the
    // campaigns can use it.
    "CREATE INDEX IF NOT EXISTS Metric_campaignDay ON Metric(kind,date,cost) WHERE kind='campaign'",
    QUORVEX_CHANGE_MARK("MetricChange", "Metric",
                        "profileId=NEW.profileId AND kind=NEW.kind AND date=NEW.date "
                        "AND dimensionKey=NEW.dimensionKey"),
    // A random identity of this database, made once (make_database_identity):
    // results kept between calls (server/store/sales_sums.h) are kept per
    // database, and a file name alone does not tell a recreated file or an
    // in-memory database from the one before.
    "CREATE TABLE IF NOT EXISTS DatabaseIdentity(id INTEGER PRIMARY KEY CHECK(id=1),token TEXT NOT NULL)",
    // The outside ad records of a window of days.
    "CREATE INDEX IF NOT EXISTS ExternalAdRecords_date ON ExternalAdRecords(date)",
};
// A count above the list would leave null statements at its end.
static_assert(kServerSchemaStatements[kServerSchemaStatementCount - 1] != nullptr,
              "kServerSchemaStatementCount counts more statements than the list holds");

Status make_database_identity(sqlite3* handle) {
  // An insert takes the write lock even when it inserts nothing, so a start
  // beside another program's write transaction waited out the whole busy
  // time-out (30 s, before the server listened) for a row already there.
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(handle, "SELECT 1 FROM DatabaseIdentity WHERE id=1", -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (rc == SQLITE_ROW) return ok_status();
  if (rc != SQLITE_DONE) return Error{sqlite3_errmsg(handle)};
  rc = sqlite3_exec(handle, "INSERT OR IGNORE INTO DatabaseIdentity(id,token) VALUES(1,lower(hex(randomblob(16))))",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Error{sqlite3_errmsg(handle)};
  return ok_status();
}
#undef QUORVEX_CHANGE_MARK
#undef QUORVEX_BUMP
#undef QUORVEX_BUMP_HOLDER_OF_NEW_KEY

// Built after the server listens (server/store/background_indexes.h): each
// reads a whole table that a long history makes large, and every statement
// that uses one reads correctly without it. The small ones first.
const BackgroundIndex kBackgroundIndexes[kBackgroundIndexCount] = {
    // The newest cancellation and the newest return, which the sales poll
    // looks for: without these it walks the sales from the newest row until
    // one matches, the whole history when there is none.
    {"PlenkSalesDaily_cancelled", "PlenkSalesDaily",
     "CREATE INDEX IF NOT EXISTS PlenkSalesDaily_cancelled ON PlenkSalesDaily(observedAt,saleDate) "
     "WHERE cancelled > 0"},
    {"PlenkSalesDaily_returned", "PlenkSalesDaily",
     "CREATE INDEX IF NOT EXISTS PlenkSalesDaily_returned ON PlenkSalesDaily(observedAt,saleDate) "
     "WHERE returned > 0"},
};

const char* const kSchemaTables[25] = {
    "WorkspacePreference", "Audit", "Profile", "Entity", "Metric", "SyncJob", "SyncCheckpoint",
    "SyncError", "PlenkProductMetadata", "PlenkSalesDaily", "ProductReview", "BsrSnapshot",
    "BsrWatchlist", "AutomationRule", "AutomationLog", "AdsSmartBidsConfig", "RuleProposal",
    "ProductPriceOverride", "PendingAmazonPriceUpdates", "PendingAmazonDeletions",
    "ExternalAdRecords", "RoyaltyGroupSettings", "RoyaltyGroupIntelligenceHistory", "ImportFact",
    "ImportUndo"};

}  // namespace quorvex::server::db
