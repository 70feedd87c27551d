// The order query and the hi-res uploads against the real stand-in service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "OrdersFixture.h"
#include "log/KDLogFileManager.h"
#include "orders/HttpHiResController.h"
#include "support/CapturedOutput.h"
#include "upload/Records.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Order {
    std::optional<std::string> orderid, imageid, pictureid, location;
};

std::string ordersJson(const std::vector<Order>& orders) {
    std::string json = "{\"orders\": [";
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const Order& o = orders[i];
        json += i ? ",\n{" : "\n{";
        std::string members;
        auto add = [&](const char* name, const std::optional<std::string>& v) {
            if (!v) return;
            if (!members.empty()) members += ", ";
            members += jsonString(name) + ": " + jsonString(*v);
        };
        add("orderid", o.orderid);
        add("imageid", o.imageid);
        add("pictureid", o.pictureid);
        add("localfilelocation", o.location);
        json += members + "}";
    }
    return json + "]}";
}

// Keeps every item handed to the upload, and what it held then.
class RecordingHiResController : public HttpHiResController {
  public:
    bool doRunHttpUploaderHiResWithInfo(const DictionaryPtr& item) override {
        items.push_back(item);
        contents.push_back(*item);
        return HttpHiResController::doRunHttpUploaderHiResWithInfo(item);
    }
    std::vector<DictionaryPtr> items;
    std::vector<Dictionary> contents;
};

std::string get(const Dictionary& d, const char* key) {
    const std::string* s = stringForKey(d, key);
    return s ? *s : "<absent>";
}

// The smallest TIFF exiv2 reads with its size: a header and one IFD giving 8 x 8 pixels.
const std::string kTinyTiff = std::string(
    "II*\0\x08\0\0\0\x02\0"
    "\x00\x01\x03\0\x01\0\0\0\x08\0\0\0"
    "\x01\x01\x03\0\x01\0\0\0\x08\0\0\0"
    "\0\0\0\0",
    38);

DictionaryPtr queryInfo() {
    return makeRecord({{edUser, "photog"}, {edPasswd, "pw \"one\""}});
}

TEST_F(OrdersTest, OrdersAreFoundAndUploadedWithTheirIdentifiersInBothVersions) {
    const fs::path prom = tmp / "Capture/Events/Prom";
    const fs::path inPlace = prom / "IMG 0001.jpg";
    const fs::path png = prom / "Portrait.PNG";
    const fs::path percent = prom / "100% off.jpg";
    const fs::path moved = tmp / "Gone/Events/Prom/IMG_0042.JPG";  // only its copy exists
    const fs::path copy = tmp / "Backup/Events/Prom/IMG_0042.JPG";
    const fs::path missing = tmp / "Gone/Events/Prom/IMG_9999.jpg";
    for (const fs::path& p : {inPlace, png, percent, copy}) writeImage(p);
    store->setObject(sPrefSearchPathMethodTag, 3);
    store->setObject(sPrefKivHiResAlternatePath1, (tmp / "Backup").string());

    startService(ordersJson({
        {"7", "1001", "P1", inPlace.string()},
        {"8", "1002", "P2", png.string()},
        {"9", "1003", "P3", missing.string()},
        {"10", "1004", "P4", moved.string()},
        {"11", "1001", "P1b", inPlace.string()},  // the same file again
        {std::nullopt, "1005", "P5", percent.string()},
        {"12", "1006", std::nullopt, percent.string()},
        {"13", std::nullopt, "P8", inPlace.string()},  // no imageid: skipped
        {"14", "1008", "P9", std::nullopt},            // no location: skipped
    }));

    struct Upload {
        std::string orderid, imageid, pictureid;  // "<absent>" when not sent
        fs::path file;
        std::string contentType;
    };
    const std::vector<Upload> expected = {
        {"7", "1001", "P1", inPlace, "image/jpeg"},
        {"8", "1002", "P2", png, "image/png"},
        {"10", "1004", "P4", copy, "image/jpeg"},
        {"11", "1001", "P1b", inPlace, "image/jpeg"},
        {"<absent>", "1005", "P5", percent, "image/jpeg"},
        {"12", "1006", "<absent>", percent, "image/jpeg"},
    };

    const char* fuseActions[] = {"order.query", "ORDERS.v4Check"};
    std::size_t hiresBefore = 0;
    for (const char* fuseAction : fuseActions) {
        SCOPED_TRACE(fuseAction);
        store->setObject(sPrefCheckHiResOrderFuseAction, fuseAction);
        const bool version4 = std::string(fuseAction) == "ORDERS.v4Check";

        RecordingHiResController controller;
        DictionaryPtr info = queryInfo();
        std::string log;
        {
            CapturedOutput err(STDERR_FILENO);
            EXPECT_TRUE(controller.doQueryAndUploadHiResWithInfo(info));
            log = err.text();
        }
        EXPECT_TRUE(info->empty()) << "the query info is emptied";

        std::vector<LoggedRequest> queries = requestsOfKind(*service, "order-query");
        ASSERT_FALSE(queries.empty());
        const LoggedRequest& query = queries.back();
        EXPECT_EQ(query.names(), (std::vector<std::string>{"fuseaction", "username", "password"}));
        EXPECT_EQ(query.value("fuseaction"), fuseAction);
        EXPECT_EQ(query.value("username"), "photog");
        EXPECT_EQ(query.value("password"), "pw \"one\"");

        std::vector<LoggedRequest> hires = requestsOfKind(*service, "hires");
        ASSERT_EQ(hires.size(), hiresBefore + expected.size()) << log;
        ASSERT_EQ(controller.items.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Upload& want = expected[i];
            const LoggedRequest& got = hires[hiresBefore + i];
            std::vector<std::string> names = {"fuseaction", "username", "password"};
            if (want.orderid != "<absent>") names.push_back("orderid");
            names.push_back("imageid");
            if (want.pictureid != "<absent>") names.push_back("pictureid");
            names.push_back("imgfile");
            EXPECT_EQ(got.names(), names);
            EXPECT_EQ(got.value("fuseaction"), "order.upload");
            EXPECT_EQ(got.value("username"), "photog");
            EXPECT_EQ(got.value("password"), "pw \"one\"");
            EXPECT_EQ(got.value("orderid"), want.orderid);
            EXPECT_EQ(got.value("imageid"), want.imageid);
            EXPECT_EQ(got.value("pictureid"), want.pictureid);
            const LoggedPart* file = got.part("imgfile");
            ASSERT_TRUE(file);
            EXPECT_EQ(file->filename, want.file.filename().string());
            EXPECT_EQ(file->contentType, want.contentType);
            EXPECT_EQ(readFile(stored(*file)), readFile(want.file)) << "bytes arrive unchanged";

            const Dictionary& item = controller.contents[i];
            EXPECT_EQ(get(item, edFileName), want.file.string());
            EXPECT_EQ(get(item, edOrderId), want.orderid);
            EXPECT_EQ(get(item, edImageId), want.imageid);
            EXPECT_EQ(get(item, edPictureId), want.pictureid);
            EXPECT_TRUE(controller.items[i]->empty()) << "every item is emptied";
        }
        hiresBefore = hires.size();

        EXPECT_NE(log.find("WARNING => Unable to find item = [" + missing.string() + "]"),
                  std::string::npos);
        EXPECT_NE(log.find("has no imageid: skipping it"), std::string::npos);
        EXPECT_NE(log.find(std::string("The localfilelocation list of this ") +
                           (version4 ? "image" : "order") + " is empty"),
                  std::string::npos);
        EXPECT_NE(log.find("Order query status: [OK] message: [9 orders waiting]"),
                  std::string::npos);
    }
    // Hi-res uploads leave the originals where they are.
    for (const fs::path& p : {inPlace, png, percent, copy}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(OrdersTest, QueryIsNotSentWithoutLoginOrFuseActionAndBadRepliesUploadNothing) {
    const fs::path photo = writeImage(tmp / "Events/Prom/IMG_0001.jpg");
    struct Row {
        const char* what;
        const char* removedKey;  // preference removed for this row
        const char* script;      // service script, or nullptr
        std::size_t queries, uploads;
        const char* logLine;
    };
    const Row rows[] = {
        {"no login name", sUserLoginName, nullptr, 0, 0, "No login name or password is stored"},
        {"no password", sUserLoginPassword, nullptr, 0, 0, "No login name or password is stored"},
        {"no query fuse action", sPrefCheckHiResOrderFuseAction, nullptr, 0, 0,
         "No order query fuse action (prefCheckHiResOrderFuseAction) is set"},
        {"no upload fuse action", sPrefUploadHiResOrderFuseAction, nullptr, 1, 0,
         "No hi-res upload fuse action (prefUploadHiResOrderFuseAction) is set"},
        {"reply not XML", nullptr, "@query 1 malformed", 1, 0,
         "responseString converted to xmlDoc with Error"},
        {"empty reply", nullptr, "@query 1 empty", 1, 0,
         "responseString converted to xmlDoc with Error"},
        {"HTTP 503 with orders", nullptr, "@query 1 http 503", 1, 1, "HTTP status [503]"},
        {"ERROR without orders", nullptr, "@query 1 error \"Account locked\"", 1, 0,
         "Order query status: [ERROR] message: [Account locked]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        startService(ordersJson({{"1", "1001", "P1", photo.string()}}),
                     row.script ? std::optional<std::string>(row.script) : std::nullopt);
        if (row.removedKey) store->removeObject(row.removedKey);

        HttpHiResController controller;
        DictionaryPtr info = makeRecord();
        if (auto name = Preferences::getCurUserLoginName()) (*info)[edUser] = *name;
        if (auto pw = Preferences::getCurUserLoginPassword()) (*info)[edPasswd] = *pw;
        std::string log;
        {
            CapturedOutput err(STDERR_FILENO);
            EXPECT_TRUE(controller.doQueryAndUploadHiResWithInfo(info));
            log = err.text();
        }
        EXPECT_TRUE(info->empty());
        EXPECT_EQ(requestsOfKind(*service, "order-query").size(), row.queries);
        EXPECT_EQ(requestsOfKind(*service, "hires").size(), row.uploads);
        EXPECT_NE(log.find(row.logLine), std::string::npos) << log;
        service.reset();
    }
}

TEST_F(OrdersTest, HiResUploadFormContentTypesAndPositionalReply) {
    startService("[]", "one-child.jpg 1 one-child\n");
    struct Row {
        const char* name;
        std::optional<std::string> orderid, pictureid;
        const char* contentType;
    };
    const Row rows[] = {
        {"a.png", "1", "P", "image/png"},           {"b.PNG", std::nullopt, "P", "image/png"},
        {"c.JPG", "3", std::nullopt, "image/jpeg"}, {"d.jpeg", "4", "P", "image/jpeg"},
        {"e.tif", "5", "P", "image/jpeg"},
    };
    std::size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = tmp / "hires" / row.name;
        if (fs::path(row.name).extension() == ".tif")
            writeFile(file, kTinyTiff);
        else
            writeImage(file);
        DictionaryPtr item = makeRecord({{edUser, "photog"},
                                         {edPasswd, "pw"},
                                         {edFileName, file.string()},
                                         {edImageId, "900"}});
        if (row.orderid) (*item)[edOrderId] = *row.orderid;
        if (row.pictureid) (*item)[edPictureId] = *row.pictureid;

        HttpHiResController controller;
        EXPECT_TRUE(controller.doRunHttpUploaderHiResWithInfo(item));
        EXPECT_TRUE(item->empty());
        std::vector<LoggedRequest> hires = requestsOfKind(*service, "hires");
        ASSERT_EQ(hires.size(), ++sent);
        std::vector<std::string> names = {"fuseaction", "username", "password"};
        if (row.orderid) names.push_back("orderid");
        names.push_back("imageid");
        if (row.pictureid) names.push_back("pictureid");
        names.push_back("imgfile");
        EXPECT_EQ(hires.back().names(), names);
        EXPECT_EQ(hires.back().part("imgfile")->contentType, row.contentType);
        EXPECT_EQ(readFile(stored(*hires.back().part("imgfile"))), readFile(file));
        EXPECT_TRUE(fs::exists(file)) << "hi-res files are not moved";
    }

    // Nothing goes out for a file that cannot be read or an item without an image identifier.
    const fs::path ok = writeImage(tmp / "hires/ok.jpg");
    struct Bad {
        const char* what;
        DictionaryPtr item;
        const char* logLine;
    };
    const Bad bad[] = {
        {"missing file",
         makeRecord({{edUser, "u"},
                     {edPasswd, "p"},
                     {edFileName, (tmp / "nope.jpg").string()},
                     {edImageId, "1"}}),
         "Error in Reading the Contents of file at path:"},
        {"folder",
         makeRecord({{edUser, "u"}, {edPasswd, "p"}, {edFileName, tmp.str()}, {edImageId, "1"}}),
         "Error in Reading the Contents of file at path:"},
        {"no image id", makeRecord({{edUser, "u"}, {edPasswd, "p"}, {edFileName, ok.string()}}),
         "No image identifier for"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        HttpHiResController controller;
        std::string log;
        {
            CapturedOutput err(STDERR_FILENO);
            controller.doRunHttpUploaderHiResWithInfo(b.item);
            log = err.text();
        }
        EXPECT_TRUE(b.item->empty());
        EXPECT_NE(log.find(b.logLine), std::string::npos) << log;
        EXPECT_EQ(service->requestLog().size(), sent) << "nothing sent";
    }

    // A reply whose root holds one child gives no status and says so.
    const fs::path one = writeImage(tmp / "hires/one-child.jpg");
    std::string log;
    {
        CapturedOutput err(STDERR_FILENO);
        HttpHiResController controller;
        controller.doRunHttpUploaderHiResWithInfo(makeRecord(
            {{edUser, "u"}, {edPasswd, "p"}, {edFileName, one.string()}, {edImageId, "1"}}));
        log = err.text();
    }
    EXPECT_NE(log.find("NOT GETTING Enough data back from Response??????"), std::string::npos);
    EXPECT_EQ(log.find("httpOurCustomStatus = ["), std::string::npos) << log;
}

TEST_F(OrdersTest, AnOrderSendsOnlyPhotosAndNeverKeysSettingsOrLogs) {
    const fs::path home = tmp / "home";
    const fs::path logs = tmp / "logs";
    KDLogFileManager::configure(logs.string(), nullptr);
    store->synchronize();  // the store file exists, password and all
    writeFile(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    writeImage(home / ".ssh/id.jpg");
    fs::create_directories(tmp / "Capture");
    fs::create_symlink(home / ".ssh/id.jpg", tmp / "Capture/link.jpg");
    writeImage(logs / "logs/shot.jpg");
    writeImage(tmp / "prefs.plist.jpg");
    writeFile(tmp / "Capture/fake.jpg", "text dressed as a photo");
    writeImage(tmp / "Capture/noext");
    const fs::path good = writeImage(tmp / "Capture/good.jpg");

    struct Row {
        fs::path file;
        const char* reason;
    };
    const std::vector<Row> refused = {
        {home / ".ssh/id_ed25519", "not a photo file type"},
        {home / ".ssh/id.jpg", "lies in a hidden folder"},
        {tmp / "Capture/link.jpg", "lies in a hidden folder"},
        {tmp / "prefs.plist", "not a photo file type"},
        {tmp / "prefs.plist.jpg", "is the uploader's preferences"},
        {logs / "logs/shot.jpg", "lies in the uploader's own folder"},
        {tmp / "Capture/fake.jpg", "its contents are not an image"},
        {tmp / "Capture/noext", "not a photo file type"},
    };
    std::vector<Order> orders;
    for (std::size_t i = 0; i < refused.size(); ++i)
        orders.push_back(
            {"o" + std::to_string(i), "i" + std::to_string(i), "P", refused[i].file.string()});
    orders.push_back({"ok", "1", "P", good.string()});
    startService(ordersJson(orders));

    HttpHiResController controller;
    std::string log;
    {
        CapturedOutput err(STDERR_FILENO);
        controller.doQueryAndUploadHiResWithInfo(queryInfo());
        log = err.text();
    }
    std::vector<LoggedRequest> hires = requestsOfKind(*service, "hires");
    ASSERT_EQ(hires.size(), 1u) << "only the photo goes out\n" << log;
    EXPECT_EQ(hires[0].value("orderid"), "ok");
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].file);
        std::string line = "Order [o" + std::to_string(i) + "] image [i" + std::to_string(i) +
                           "]: refusing to send [" + refused[i].file.string() +
                           "]: " + refused[i].reason;
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

TEST_F(OrdersTest, ValuesHoldingTheBoundaryCannotForgeFields) {
    startService("[]");
    const std::string forged =
        "7\r\n--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"forged\"\r\n\r\nevil";
    const fs::path photo = writeImage(tmp / "hires/IMG_1.jpg");
    struct Row {
        const char* key;
        const char* field;
    };
    const Row rows[] = {{edUser, "username"}, {edOrderId, "orderid"}, {edPictureId, "pictureid"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        DictionaryPtr item = makeRecord({{edUser, "photog"},
                                         {edPasswd, "pw"},
                                         {edFileName, photo.string()},
                                         {edImageId, "900"},
                                         {edOrderId, "1"},
                                         {edPictureId, "P"}});
        (*item)[row.key] = forged;
        HttpHiResController().doRunHttpUploaderHiResWithInfo(item);
        std::vector<LoggedRequest> hires = requestsOfKind(*service, "hires");
        ASSERT_FALSE(hires.empty());
        EXPECT_EQ(hires.back().names(),
                  (std::vector<std::string>{"fuseaction", "username", "password", "orderid",
                                            "imageid", "pictureid", "imgfile"}));
        EXPECT_EQ(hires.back().value(row.field), forged);
        EXPECT_EQ(readFile(stored(*hires.back().part("imgfile"))), readFile(photo));
    }
}

TEST(OrderReply, Version4ReadsStatusAndMessageFromTheDocumentItIsGiven) {
    HttpHiResController controller;
    OrderQueryRecord record;
    EXPECT_FALSE(controller.parseDataVers4WithDictionary("<images/>", record))
        << "without a parsed document";

    auto doc = std::make_shared<pugi::xml_document>();
    ASSERT_TRUE(
        doc->load_string("<whatever><message>  2 waiting </message><other/>"
                         "<status>OK</status><status>second</status></whatever>"));
    record.myXmlDoc = doc;
    EXPECT_TRUE(controller.parseDataVers4WithDictionary("not parsed again", record));
    EXPECT_EQ(get(record.values, httpOurCustomStatus), "OK");
    EXPECT_EQ(get(record.values, httpOurCustomMessage), "2 waiting");
}

}  // namespace
}  // namespace vorn::test
