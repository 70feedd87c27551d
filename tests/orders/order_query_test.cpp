// The order query and the hi-res uploads against the real stand-in service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <tuple>

#include "OrdersFixture.h"
#include "log/KDLogFileManager.h"
#include "orders/HttpHiResController.h"
#include "support/CapturedOutput.h"
#include "upload/Records.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// One order as the service lists it: orderid, imageid, pictureid, localfilelocation; a member
// without a value is left out.
using Order = std::array<std::optional<std::string>, 4>;

std::string ordersJson(const std::vector<Order>& orders) {
    const char* const names[] = {"orderid", "imageid", "pictureid", "localfilelocation"};
    std::string json;
    for (const Order& o : orders) {
        std::string members;
        for (std::size_t i = 0; i < o.size(); ++i)
            if (o[i])
                members +=
                    (members.empty() ? "\"" : ", \"") + (names[i] + ("\": \"" + *o[i]) + "\"");
        json += (json.empty() ? "[{" : ",\n{") + members + "}";
    }
    return json + "]";
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The smallest TIFF exiv2 reads with its size: a header and one IFD giving 8 x 8 pixels.
const std::string kTinyTiff = std::string(
    "II*\0\x08\0\0\0\x02\0"
    "\x00\x01\x03\0\x01\0\0\0\x08\0\0\0"
    "\x01\x01\x03\0\x01\0\0\0\x08\0\0\0"
    "\0\0\0\0",
    38);

TEST_F(OrdersTest, OrdersAreFoundAndUploadedWithTheirIdentifiersInBothVersions) {
    const fs::path prom = dir / "Capture/Events/Prom";
    const fs::path inPlace = prom / "IMG 0001.jpg";
    const fs::path png = prom / "Portrait.PNG";
    const fs::path tif = prom / "100% off.tif";
    const fs::path moved = dir / "Gone/Events/Prom/IMG_0042.JPG";  // only its copy exists
    const fs::path copy = dir / "Backup/Events/Prom/IMG_0042.JPG";
    const fs::path missing = dir / "Gone/Events/Prom/IMG_9999.jpg";
    for (const fs::path& p : {inPlace, png, copy}) writeImage(p);
    writeFile(tif, kTinyTiff);
    store->setObject(sPrefSearchPathMethodTag, 3);
    store->setObject(sPrefKivHiResAlternatePath1, (dir / "Backup").string());

    // Files an order must never send: keys, settings, logs, what only looks like a photo.
    const fs::path home = dir / "home", logs = dir / "logs";
    KDLogFileManager::configure(logs.string(), nullptr);
    store->synchronize();  // the store file exists, password and all
    writeFile(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    writeImage(home / ".ssh/id.jpg");
    writeImage(logs / "logs/shot.jpg");
    writeImage(dir / "prefs.plist.jpg");
    writeFile(prom / "fake.jpg", "text dressed as a photo");
    // A link, as the photo or as a folder on its way, could be swapped to lead anywhere.
    writeImage(dir / "Elsewhere/shot.jpg");
    fs::create_symlink(dir / "Elsewhere/shot.jpg", prom / "alias.jpg");
    fs::create_symlink(dir / "Elsewhere", prom / "Linked");
    const std::pair<fs::path, const char*> refused[] = {
        {home / ".ssh/id_ed25519", "not a photo file type"},
        {home / ".ssh/id.jpg", "lies in a hidden folder"},
        {prom / "alias.jpg", "its path holds a symbolic link"},
        {prom / "Linked/shot.jpg", "its path holds a symbolic link"},
        {dir / "prefs.plist.jpg", "is the uploader's preferences"},
        {logs / "logs/shot.jpg", "lies in the uploader's own folder"},
        {prom / "fake.jpg", "its contents are not an image"},
    };
    std::vector<Order> orders = {
        {"7", "1001", "P1", inPlace.string()},
        {"8", "1002", std::nullopt, png.string()},
        {"9", "1003", "P3", missing.string()},
        {"10", "1004", "P4", moved.string()},
        {std::nullopt, "1005", "P5", tif.string()},
        {"13", std::nullopt, "P8", inPlace.string()},  // no imageid: skipped
        {"14", "1008", "P9", std::nullopt},            // no location: skipped
    };
    for (const auto& [file, reason] : refused)
        orders.push_back({"r", "2" + std::to_string(orders.size()), "P", file.string()});
    startService(ordersJson(orders));
    const std::string login = "fuseaction=order.upload username=photog password=pw \"one\" ";
    const std::pair<std::string, fs::path> expected[] = {
        {login + "orderid=7 imageid=1001 pictureid=P1 imgfile=IMG 0001.jpg image/jpeg", inPlace},
        {login + "orderid=8 imageid=1002 imgfile=Portrait.PNG image/png", png},
        {login + "orderid=10 imageid=1004 pictureid=P4 imgfile=IMG_0042.JPG image/jpeg", copy},
        {login + "imageid=1005 pictureid=P5 imgfile=100% off.tif image/jpeg", tif},
    };

    std::size_t hiresBefore = 0;
    for (const char* fuseAction : {"order.query", "ORDERS.v4Check"}) {
        SCOPED_TRACE(fuseAction);
        store->setObject(sPrefCheckHiResOrderFuseAction, fuseAction);
        const bool version4 = std::string(fuseAction) == "ORDERS.v4Check";
        DictionaryPtr info = makeRecord({{edUser, "photog"}, {edPasswd, "pw \"one\""}});
        CapturedOutput err(STDERR_FILENO);
        EXPECT_TRUE(HttpHiResController().doQueryAndUploadHiResWithInfo(info));
        const std::string log = err.text();
        EXPECT_TRUE(info->empty()) << "the query info is emptied";

        EXPECT_EQ(requestsOfKind("order-query").back().fields,
                  std::string("fuseaction=") + fuseAction + " username=photog password=pw \"one\"");
        std::vector<LoggedRequest> hires = requestsOfKind("hires");
        ASSERT_EQ(hires.size(), hiresBefore + std::size(expected)) << log;
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            const LoggedRequest& got = hires[hiresBefore + i];
            ASSERT_EQ(got.fields, expected[i].first);
            EXPECT_EQ(readFile(got.file), readFile(expected[i].second)) << "bytes arrive unchanged";
        }
        hiresBefore = hires.size();

        EXPECT_TRUE(has(log, "WARNING => Unable to find item = [" + missing.string() + "]"));
        EXPECT_TRUE(has(log, "has no imageid: skipping it"));
        EXPECT_TRUE(has(log, std::string("The localfilelocation list of this ") +
                                 (version4 ? "image" : "order") + " is empty"));
        EXPECT_TRUE(has(log, "Order query status: [OK] message: [14 orders waiting]")) << log;
        for (const auto& [file, reason] : refused)
            EXPECT_TRUE(has(log, "refusing to send [" + file.string() + "]: " + reason)) << log;
    }
    // Hi-res uploads leave the originals where they are.
    for (const fs::path& p : {inPlace, png, tif, copy}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(OrdersTest, QueryIsNotSentWithoutLoginOrFuseActionAndBadRepliesUploadNothing) {
    const fs::path photo = writeImage(dir / "Events/Prom/IMG_0001.jpg");
    struct Row {
        const char* what;
        const char* removedKey;  // preference removed for this row
        const char* script;      // service script, or nullptr
        std::size_t queries, uploads;
        const char* logLine;
    };
    const Row rows[] = {
        {"no password", sUserLoginPassword, nullptr, 0, 0, "No login name or password is stored"},
        {"no query fuse action", sPrefCheckHiResOrderFuseAction, nullptr, 0, 0,
         "No order query fuse action (prefCheckHiResOrderFuseAction) is set"},
        {"no upload fuse action", sPrefUploadHiResOrderFuseAction, nullptr, 1, 0,
         "No hi-res upload fuse action (prefUploadHiResOrderFuseAction) is set"},
        {"reply not XML", nullptr, "@query 1 malformed", 1, 0,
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

        DictionaryPtr info = makeRecord();
        if (auto name = Preferences::getCurUserLoginName()) (*info)[edUser] = *name;
        if (auto pw = Preferences::getCurUserLoginPassword()) (*info)[edPasswd] = *pw;
        CapturedOutput err(STDERR_FILENO);
        EXPECT_TRUE(HttpHiResController().doQueryAndUploadHiResWithInfo(info));
        const std::string log = err.text();
        EXPECT_TRUE(info->empty());
        EXPECT_EQ(requestsOfKind("order-query").size(), row.queries);
        EXPECT_EQ(requestsOfKind("hires").size(), row.uploads);
        EXPECT_TRUE(has(log, row.logLine)) << log;
        service.reset();
    }
}

TEST_F(OrdersTest, BadItemsSendNothingAShortReplyGivesNoStatusAndNoValueForgesAField) {
    startService("[]", "one-child.jpg 1 one-child\n");
    const fs::path ok = writeImage(dir / "hires/ok.jpg");
    const fs::path one = writeImage(dir / "hires/one-child.jpg");
    auto item = [](const fs::path& file, const char* imageId) {
        DictionaryPtr r = makeRecord({{edUser, "u"}, {edPasswd, "p"}, {edFileName, file.string()}});
        if (imageId) (*r)[edImageId] = imageId;
        return r;
    };
    const std::tuple<DictionaryPtr, const char*, std::size_t> rows[] = {
        {item(dir / "nope.jpg", "1"), "Error in Reading the Contents of file at path:", 0},
        {item(ok, nullptr), "No image identifier for", 0},
        // A reply whose root holds one child gives no status and says so.
        {item(one, "1"), "NOT GETTING Enough data back from Response??????", 1},
    };
    for (const auto& [record, logLine, sent] : rows) {
        CapturedOutput err(STDERR_FILENO);
        HttpHiResController().doRunHttpUploaderHiResWithInfo(record);
        const std::string log = err.text();
        EXPECT_TRUE(record->empty());
        EXPECT_TRUE(has(log, logLine) && !has(log, "httpOurCustomStatus = [")) << log;
        EXPECT_EQ(service->requestLog().size(), sent);
    }

    // Neither a value nor a photo's bytes holding the boundary can forge a field.
    const std::string forged =
        "7\r\n--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"forged\"\r\n\r\nevil";
    capture::writePhoto(ok.string(), capture::makeJpeg({.userComment = forged}));
    DictionaryPtr byValue = item(ok, "900"), byPhoto = item(ok, "901");
    (*byValue)[edOrderId] = forged;
    (*byValue)[edPictureId] = "P";
    HttpHiResController().doRunHttpUploaderHiResWithInfo(byValue);
    HttpHiResController().doRunHttpUploaderHiResWithInfo(byPhoto);
    std::vector<LoggedRequest> hires = requestsOfKind("hires");
    ASSERT_EQ(hires.size(), 3u);
    EXPECT_EQ(hires[1].fields, "fuseaction=order.upload username=u password=p orderid=" + forged +
                                   " imageid=900 pictureid=P imgfile=ok.jpg image/jpeg");
    EXPECT_EQ(
        hires[2].fields,
        "fuseaction=order.upload username=u password=p imageid=901 imgfile=ok.jpg image/jpeg");
    for (std::size_t i : {1, 2}) EXPECT_EQ(readFile(hires[i].file), readFile(ok)) << i;
}

}  // namespace
}  // namespace vorn::test
