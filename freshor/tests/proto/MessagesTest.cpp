// Wire form of the update-server messages, judged against protoc where it can judge.
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "SharedDefinitions.pb.h"
#include "UpAuth.pb.h"
#include "UpCommon.pb.h"
#include "UpUpdate.pb.h"

namespace pb = Zanvo::AntiVirus::UpdateServer::Service::Protobuf;
using google::protobuf::MessageLite;

namespace {

const std::string kPackage = "Zanvo.AntiVirus.UpdateServer.Service.Protobuf.";

// "0a 00 2a" -> the three bytes.
std::string Bytes(const std::string& hex) {
    std::string out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Runs protoc over the schema files with `input` on its standard input.
ZANVO::Testing::ChildResult RunProtoc(const std::string& mode, const std::string& input) {
    return ZANVO::Testing::RunChild(PROTOC_EXECUTABLE,
                                    {"-I", PROTO_SOURCE_DIR, mode, "SharedDefinitions.proto",
                                     "UpUpdate.proto", "UpCommon.proto", "UpAuth.proto"},
                                    input);
}

using Builder = std::function<std::unique_ptr<MessageLite>()>;

template <class T>
Builder Build(std::function<void(T&)> fill) {
    return [fill]() {
        auto message = std::make_unique<T>();
        fill(*message);
        return std::unique_ptr<MessageLite>(std::move(message));
    };
}

struct EncodingCase {
    const char* name;
    Builder build;     // fills the message through the generated accessors
    const char* text;  // the same message in protoc's text form, with the schema's names
    const char* bytes;
};

const std::vector<EncodingCase>& EncodingCases() {
    static const std::vector<EncodingCase> cases = {
        {"ClientIdentifierProductNameOnly",
         Build<pb::ClientIdentifier>([](auto& m) { m.set_productname("VIVEZO"); }),
         "ProductName: \"VIVEZO\"", "2a 06 56 49 56 45 5a 4f"},
        {"ClientIdentifierEmptyClientIdIsWritten",
         Build<pb::ClientIdentifier>([](auto& m) { m.set_clientid(""); }), "ClientId: \"\"",
         "0a 00"},
        {"ClientIdentifierNothingSet", Build<pb::ClientIdentifier>([](auto&) {}), "", ""},
        {"UpdateInfoAllSevenFieldsInOrder", Build<pb::UpdateInfo>([](auto& m) {
             m.set_username("");
             m.set_password("p");
             m.set_component("VIVEZO");
             m.set_language("ENG");
             m.set_computerid(1337);
             m.set_currentversion("");
             m.mutable_clientidentifier()->set_isolanguagecode("en-US");
         }),
         "Username: \"\" Password: \"p\" Component: \"VIVEZO\" Language: \"ENG\" "
         "ComputerId: 1337 CurrentVersion: \"\" ClientIdentifier { IsoLanguageCode: \"en-US\" }",
         "0a 00 12 01 70 1a 06 56 49 56 45 5a 4f 22 03 45 4e 47 28 b9 0a 32 00 "
         "3a 07 3a 05 65 6e 2d 55 53"},
        {"ConfirmUpdateWithoutComputerIdAndEmptyClientTexts", Build<pb::ConfirmUpdate>([](auto& m) {
             m.set_component("VIVEZO");
             m.set_version("2.1");
             auto* id = m.mutable_clientidentifier();
             id->set_clientid("");
             id->set_computername("");
             id->set_operatingsystem("");
             id->set_operatingsystemversion("");
             id->set_productname("");
             id->set_productversion("");
             id->set_isolanguagecode("");
         }),
         "Component: \"VIVEZO\" Version: \"2.1\" ClientIdentifier { ClientId: \"\" "
         "ComputerName: \"\" OperatingSystem: \"\" OperatingSystemVersion: \"\" "
         "ProductName: \"\" ProductVersion: \"\" IsoLanguageCode: \"\" }",
         "0a 06 56 49 56 45 5a 4f 12 03 32 2e 31 "
         "22 0e 0a 00 12 00 1a 00 22 00 2a 00 32 00 3a 00"},
        {"ConfirmUpdateComputerIdSchemaName",
         Build<pb::ConfirmUpdate>([](auto& m) { m.set_computerid(7); }), "ComputerID: 7", "18 07"},
        {"UpdateInfoResultTwoByteTags", Build<pb::UpdateInfoResult>([](auto& m) {
             m.set_error(0);
             m.set_token("t");
             m.set_upgradesetupurl("u");
             m.set_srvmesstextid(6);
             m.set_updateactioncontentid(8);
             m.set_version("v");
             m.set_downloaduri("d");
             m.set_shadatadownloaduri("s");
             m.set_shaconfigfile("");
             m.set_guinewscounter(14);
             m.set_featureflags(15);
             m.set_netmonmetricscount(1);
             m.set_lastguinewsdate("x");
         }),
         "Error: 0 Token: \"t\" UpgradeSetupUrl: \"u\" SrvMessTextId: 6 UpdateActionContentId: 8 "
         "Version: \"v\" DownloadUri: \"d\" ShaDataDownloadUri: \"s\" ShaConfigFile: \"\" "
         "GuiNewsCounter: 14 FeatureFlags: 15 NetMonMetricsCount: 1 LastGuiNewsDate: \"x\"",
         "08 00 12 01 74 2a 01 75 30 06 40 08 52 01 76 5a 01 64 62 01 73 6a 00 "
         "70 0e 78 0f 80 01 01 8a 01 01 78"},
        {"RegionResult", Build<pb::RegionResult>([](auto& m) {
             m.set_error(0);
             m.set_name("europ");
         }),
         "Error: 0 Name: \"europ\"", "08 00 12 05 65 75 72 6f 70"},
        {"ConfirmUpdateResultZeroIsWritten",
         Build<pb::ConfirmUpdateResult>([](auto& m) { m.set_error(0); }), "Error: 0", "08 00"},
        {"ErrorResultNegativeCodeTakesTenBytes", Build<pb::ErrorResult>([](auto& m) {
             m.set_error(-1);
             m.set_message("bad");
         }),
         "Error: -1 Message: \"bad\"", "08 ff ff ff ff ff ff ff ff ff 01 12 03 62 61 64"},
        {"ComputerIdRequest", Build<pb::ComputerId>([](auto& m) {
             m.set_value(2);
             m.set_component("c");
         }),
         "Value: 2 Component: \"c\"", "08 02 12 01 63"},
        {"UpdateVersionCurrentVersionIsFieldFive", Build<pb::UpdateVersion>([](auto& m) {
             m.set_language("ENG");
             m.set_currentversion("1.0");
         }),
         "Language: \"ENG\" CurrentVersion: \"1.0\"", "22 03 45 4e 47 2a 03 31 2e 30"},
        {"UpdateVersionFirstFieldsAsInUpdateInfo", Build<pb::UpdateVersion>([](auto& m) {
             m.set_username("u");
             m.set_password("p");
             m.set_component("c");
         }),
         "Username: \"u\" Password: \"p\" Component: \"c\"", "0a 01 75 12 01 70 1a 01 63"},
        {"UpdateVersionResult", Build<pb::UpdateVersionResult>([](auto& m) {
             m.set_error(5713);
             m.set_version("v");
         }),
         "Error: 5713 Version: \"v\"", "08 d1 2c 12 01 76"},
        {"CommonUpdateInfoCredentialsLast", Build<pb::CommonUpdateInfo>([](auto& m) {
             m.set_component("c");
             m.set_currentversion("v");
             m.set_username("u");
             m.set_password("p");
         }),
         "Component: \"c\" CurrentVersion: \"v\" Username: \"u\" Password: \"p\"",
         "0a 01 63 12 01 76 1a 01 75 22 01 70"},
        {"CommonUpdateInfoResult", Build<pb::CommonUpdateInfoResult>([](auto& m) {
             m.set_version("v");
             m.set_configfile("f");
             m.set_shaconfigfile("s");
         }),
         "Version: \"v\" ConfigFile: \"f\" ShaConfigFile: \"s\"", "12 01 76 1a 01 66 32 01 73"},
        {"CommonUpdateInfoResultAddresses", Build<pb::CommonUpdateInfoResult>([](auto& m) {
             m.set_error(1);
             m.set_downloaduri("d");
             m.set_shadatadownloaduri("s");
         }),
         "Error: 1 DownloadUri: \"d\" ShaDataDownloadUri: \"s\"", "08 01 22 01 64 2a 01 73"},
        {"ProductInfoResultAttributesUnpacked", Build<pb::ProductInfoResult>([](auto& m) {
             m.set_error(0);
             m.add_attributes(5);
             m.add_attributes(300);
             m.add_attributes(7);
         }),
         "Error: 0 Attributes: 5 Attributes: 300 Attributes: 7", "08 00 10 05 10 ac 02 10 07"},
        {"UpgradeLinksResultInListOrder", Build<pb::UpgradeLinksResult>([](auto& m) {
             m.set_error(1);
             m.add_upgradelinks()->set_linkname("a");
             m.add_upgradelinks()->set_linkvalue("b");
             auto* link = m.add_upgradelinks();
             link->set_textname("c");
             link->set_textvalue("d");
         }),
         "Error: 1 UpgradeLinks { LinkName: \"a\" } UpgradeLinks { LinkValue: \"b\" } "
         "UpgradeLinks { TextName: \"c\" TextValue: \"d\" }",
         "08 01 12 03 0a 01 61 12 03 12 01 62 12 06 1a 01 63 22 01 64"},
        {"ActionResultUntouchedEmbeddedNotWritten",
         Build<pb::ActionResult>([](auto& m) { m.set_error(0); }), "Error: 0", "08 00"},
        {"ActionResultTouchedEmbeddedWrittenEmpty", Build<pb::ActionResult>([](auto& m) {
             m.mutable_actionfile();
             m.set_action("go");
         }),
         "ActionFile {} Action: \"go\"", "12 00 22 02 67 6f"},
        {"ActionResultBothParts", Build<pb::ActionResult>([](auto& m) {
             auto* file = m.mutable_actionfile();
             file->set_file("f");
             file->set_path("p");
             file->set_installargument("i");
             file->set_condition(3);
             auto* reg = m.mutable_actionregistry();
             reg->set_path("r");
             reg->set_hkey(2);
             reg->set_type(5);
             reg->set_key("k");
             reg->set_value("v");
             reg->set_condition(8192);
         }),
         "ActionFile { File: \"f\" Path: \"p\" InstallArgument: \"i\" Condition: 3 } "
         "ActionRegistry { Path: \"r\" Hkey: 2 Type: 5 Key: \"k\" Value: \"v\" Condition: 8192 }",
         "12 0b 0a 01 66 12 01 70 1a 01 69 20 03 "
         "1a 10 0a 01 72 10 02 18 05 22 01 6b 2a 01 76 30 80 40"},
        {"ActionRequest", Build<pb::Action>([](auto& m) { m.set_id(9); }), "Id: 9", "08 09"},
        {"ProductInfoRequest", Build<pb::ProductInfo>([](auto& m) { m.set_productid(4); }),
         "ProductId: 4", "08 04"},
        {"UpgradeLinksRequest", Build<pb::UpgradeLinks>([](auto& m) {
             m.set_component("c");
             m.set_language("l");
         }),
         "Component: \"c\" Language: \"l\"", "0a 01 63 12 01 6c"},
        {"TqiReportEntriesAfterType", Build<pb::TqiReport>([](auto& m) {
             m.set_type(-1);
             m.add_keyvaluelist()->set_key("a");
             m.add_keyvaluelist()->set_value("b");
             m.add_keyvaluelist()->set_key("c");
         }),
         "Type: -1 KeyValueList { Key: \"a\" } KeyValueList { Value: \"b\" } "
         "KeyValueList { Key: \"c\" }",
         "08 ff ff ff ff ff ff ff ff ff 01 12 03 0a 01 61 12 03 12 01 62 12 03 0a 01 63"},
        {"SendMail", Build<pb::SendMail>([](auto& m) {
             m.set_recipient("r");
             m.set_subject("s");
             m.set_body("b");
         }),
         "Recipient: \"r\" Subject: \"s\" Body: \"b\"", "0a 01 72 12 01 73 1a 01 62"},
        {"ServerMessageResult", Build<pb::ServerMessageResult>([](auto& m) {
             m.set_message("a");
             m.set_message2("b");
             m.set_options("c");
         }),
         "Message: \"a\" Message2: \"b\" Options: \"c\"", "12 01 61 1a 01 62 22 01 63"},
        {"ServerMessageRequest", Build<pb::ServerMessage>([](auto& m) { m.set_id(3); }), "Id: 3",
         "08 03"},
        {"ServerMessageResultError",
         Build<pb::ServerMessageResult>([](auto& m) { m.set_error(2); }), "Error: 2", "08 02"},
        {"SendMailResult", Build<pb::SendMailResult>([](auto& m) { m.set_error(4); }), "Error: 4",
         "08 04"},
        {"ComputerIdResult", Build<pb::ComputerIdResult>([](auto& m) { m.set_error(5); }),
         "Error: 5", "08 05"},
        {"LocationResult", Build<pb::LocationResult>([](auto& m) {
             m.set_remoteaddress("a");
             m.set_countrycode("b");
             m.set_countryname("c");
         }),
         "RemoteAddress: \"a\" CountryCode: \"b\" CountryName: \"c\"",
         "0a 01 61 12 01 62 1a 01 63"},
        {"AuthLoginUserNameOnly", Build<pb::AuthLogin>([](auto& m) { m.set_username("u"); }),
         "Username: \"u\"", "0a 01 75"},
        // The password is a plain text record: no encoding of its own.
        {"AuthLoginPasswordPlain", Build<pb::AuthLogin>([](auto& m) { m.set_password("pw"); }),
         "Password: \"pw\"", "12 02 70 77"},
        {"AuthLoginResult", Build<pb::AuthLoginResult>([](auto& m) {
             m.set_error(0);
             m.set_token("t");
         }),
         "Error: 0 Token: \"t\"", "08 00 12 01 74"},
    };
    return cases;
}

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(MessageEncodingTest, Serialize_GivesExpectedBytes) {
    const auto& c = GetParam();
    auto message = c.build();
    std::string out;
    ASSERT_TRUE(message->SerializeToString(&out));
    EXPECT_EQ(Hex(out), Hex(Bytes(c.bytes)));
    EXPECT_EQ(message->ByteSizeLong(), out.size());
}

TEST_P(MessageEncodingTest, ParseThenSerialize_GivesSameBytes) {
    const auto& c = GetParam();
    std::unique_ptr<MessageLite> message(c.build()->New());
    ASSERT_TRUE(message->ParseFromString(Bytes(c.bytes)));
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(Bytes(c.bytes)));
}

TEST_P(MessageEncodingTest, ProtocEncodesSchemaNamesToSameBytes) {
    const auto& c = GetParam();
    const std::string type = c.build()->GetTypeName();
    ASSERT_EQ(type.rfind(kPackage, 0), 0u) << type;
    ZANVO::Testing::ChildResult encoded = RunProtoc("--encode=" + type, c.text);
    ASSERT_EQ(encoded.status, 0) << c.text;
    EXPECT_EQ(Hex(encoded.output), Hex(Bytes(c.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageEncodingTest, ::testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReparseCase {
    const char* name;
    std::function<MessageLite*()> create;
    const char* input;
    const char* written;  // what the parsed message writes back
};

template <class T>
std::function<MessageLite*()> Make() {
    return [] { return new T(); };
}

void PrintTo(const ReparseCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageReparseTest : public ::testing::TestWithParam<ReparseCase> {};

TEST_P(MessageReparseTest, Parse_AcceptsAndWritesBackNormalised) {
    const auto& c = GetParam();
    std::unique_ptr<MessageLite> message(c.create());
    ASSERT_TRUE(message->ParseFromString(Bytes(c.input)));
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(Bytes(c.written)));
    // A copy carries the undeclared fields along.
    std::unique_ptr<MessageLite> copy(message->New());
    copy->CheckTypeAndMergeFrom(*message);
    EXPECT_EQ(Hex(copy->SerializeAsString()), Hex(Bytes(c.written)));
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageReparseTest,
                         ::testing::ValuesIn(std::vector<ReparseCase>{
                             {"UnknownFieldKeptAfterDeclared", Make<pb::ClientIdentifier>(),
                              "42 01 78 3a 02 65 6e", "3a 02 65 6e 42 01 78"},
                             {"UnknownFieldsKeptInArrivalOrder", Make<pb::UpdateInfoResult>(),
                              "90 01 05 1a 01 61 08 00 22 01 62 38 07 48 09",
                              "08 00 90 01 05 1a 01 61 22 01 62 38 07 48 09"},
                             {"DeclaredNumberWithOtherWireTypeIsUnknown",
                              Make<pb::ActionRegistry>(), "12 01 41 0a 01 70", "0a 01 70 12 01 41"},
                             {"ErrorResultUnknownFieldsKept", Make<pb::ErrorResult>(),
                              "18 03 08 05 12 01 65", "08 05 12 01 65 18 03"},
                             {"RepeatedInt32AcceptedPacked", Make<pb::ProductInfoResult>(),
                              "12 04 05 ac 02 07", "10 05 10 ac 02 10 07"},
                             {"RepeatedInt32PackedThenUnpacked", Make<pb::ProductInfoResult>(),
                              "12 04 05 ac 02 07 10 09", "10 05 10 ac 02 10 07 10 09"},
                             {"RepeatedInt32UnpackedThenPacked", Make<pb::ProductInfoResult>(),
                              "10 09 12 02 05 07", "10 09 10 05 10 07"},
                             {"LaterStringReplacesEarlier", Make<pb::RegionResult>(),
                              "12 05 65 75 72 6f 70 12 05 6e 6f 72 64 61", "12 05 6e 6f 72 64 61"},
                             {"LaterInt32ReplacesEarlier", Make<pb::ConfirmUpdateResult>(),
                              "08 01 08 00", "08 00"},
                             {"LaterEmbeddedMessageIsMerged", Make<pb::UpdateInfo>(),
                              "3a 03 0a 01 61 3a 03 2a 01 62", "3a 06 0a 01 61 2a 01 62"},
                             {"StringsAreBytesWithoutCharsetCheck", Make<pb::ErrorResult>(),
                              "12 02 ff fe", "12 02 ff fe"},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageParseTest, UnknownFields_DroppedByClear) {
    pb::ClientIdentifier id;
    ASSERT_TRUE(id.ParseFromString(Bytes("0a 01 61 42 01 78")));
    EXPECT_EQ(id.clientid(), "a");
    id.Clear();
    EXPECT_EQ(id.SerializeAsString(), "");
}

TEST(MessageParseTest, OtherWireType_LeavesDeclaredFieldAbsent) {
    pb::ActionRegistry registry;
    ASSERT_TRUE(registry.ParseFromString(Bytes("12 01 41")));
    EXPECT_FALSE(registry.has_hkey());
    EXPECT_EQ(registry.hkey(), 0);
}

TEST(MessageParseTest, PackedAndUnpacked_AppendInOrder) {
    pb::ProductInfoResult result;
    ASSERT_TRUE(result.ParseFromString(Bytes("12 04 05 ac 02 07 10 09")));
    EXPECT_EQ(std::vector<int>(result.attributes().begin(), result.attributes().end()),
              (std::vector<int>{5, 300, 7, 9}));
}

TEST(MessageParseTest, ActionConditionOutsideEnumeration_Kept) {
    pb::ActionFile file;
    ASSERT_TRUE(file.ParseFromString(Bytes("20 03")));
    EXPECT_TRUE(file.has_condition());
    EXPECT_EQ(file.condition(), 3);
}

// Every prefix that cuts a record short must be refused; those that end on a record boundary
// are complete messages.
TEST(MessageParseTest, TruncatedInput_Rejected) {
    pb::UpdateInfoResult full;
    full.set_error(-1);
    full.set_token("tok");
    full.set_lastguinewsdate("d");
    const std::string bytes = full.SerializeAsString();
    const std::vector<size_t> boundaries = {0, 11, 16, bytes.size()};
    ASSERT_EQ(bytes.size(), 20u);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        pb::UpdateInfoResult parsed;
        const bool whole = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
        EXPECT_EQ(parsed.ParseFromString(bytes.substr(0, n)), whole) << "prefix of " << n;
    }
}

TEST(MessageParseTest, MalformedInput_Rejected) {
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"length past end", "12 05 61 62"},
        {"varint past end", "08 ff ff"},
        {"zero tag", "00 01"},
        {"invalid wire type", "0f 01"},
        {"unmatched end-group", "0c"},
        {"truncated embedded client description", "3a 04 0a 05 61 62"},
        {"embedded length past parent's end", "3a 02 0a 05 61 62 63 64 65"},
    };
    for (const auto& c : cases) {
        pb::UpdateInfo info;
        EXPECT_FALSE(info.ParseFromString(Bytes(c.bytes))) << c.name;
    }
}

TEST(MessageParseTest, EmptyInput_EmptyMessage) {
    pb::UpdateInfoResult result;
    result.set_token("old");
    ASSERT_TRUE(result.ParseFromString(""));
    EXPECT_FALSE(result.has_token());
    EXPECT_FALSE(result.has_shaconfigfile());
    EXPECT_EQ(result.error(), 0);
    EXPECT_EQ(result.token(), "");

    pb::UpdateInfo info;
    ASSERT_TRUE(info.ParseFromString(""));
    EXPECT_FALSE(info.has_clientidentifier());
    EXPECT_EQ(&info.clientidentifier(), &pb::ClientIdentifier::default_instance());

    pb::ActionResult action;
    ASSERT_TRUE(action.ParseFromString(""));
    EXPECT_FALSE(action.actionfile().has_file());
    EXPECT_EQ(&action.actionregistry(), &pb::ActionRegistry::default_instance());

    for (MessageLite* reply :
         std::initializer_list<MessageLite*>{new pb::RegionResult, new pb::ConfirmUpdateResult,
                                             new pb::ErrorResult, new pb::AuthLoginResult}) {
        std::unique_ptr<MessageLite> owned(reply);
        EXPECT_TRUE(owned->ParseFromString("")) << owned->GetTypeName();
        EXPECT_EQ(owned->ByteSizeLong(), 0u) << owned->GetTypeName();
    }
}

TEST(MessageParseTest, ProtocDecodesOurBytes) {
    pb::UpdateInfo info;
    info.set_username("user");
    info.set_computerid(1337);
    info.mutable_clientidentifier()->set_productname("VIVEZO");
    ZANVO::Testing::ChildResult decoded =
        RunProtoc("--decode=" + info.GetTypeName(), info.SerializeAsString());
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output,
              "Username: \"user\"\nComputerId: 1337\nClientIdentifier {\n"
              "  ProductName: \"VIVEZO\"\n}\n");
}

TEST(MessageTypeTest, TypeNamesCarryThePackage) {
    EXPECT_EQ(pb::ClientIdentifier().GetTypeName(), kPackage + "ClientIdentifier");
    EXPECT_EQ(pb::UpgradeLinksResult().GetTypeName(), kPackage + "UpgradeLinksResult");
    EXPECT_EQ(pb::ErrorResult().GetTypeName(), kPackage + "ErrorResult");
    EXPECT_EQ(pb::AuthLoginResult().GetTypeName(), kPackage + "AuthLoginResult");
    EXPECT_TRUE(pb::UpdateInfo().IsInitialized());
    EXPECT_EQ(pb::ClientIdentifier::kClientIdFieldNumber, 1);
    EXPECT_EQ(pb::ConfirmUpdate::kComputerIDFieldNumber, 3);
    EXPECT_EQ(pb::ActionFile::kInstallArgumentFieldNumber, 3);
}

TEST(MessageTypeTest, EnumerationChecks) {
    const struct {
        bool (*check)(int);
        int value;
        bool valid;
    } cases[] = {
        {pb::ActionCondition_IsValid, 0, true},
        {pb::ActionCondition_IsValid, 32, true},
        {pb::ActionCondition_IsValid, 64, true},
        {pb::ActionCondition_IsValid, 8192, true},
        {pb::ActionCondition_IsValid, 3, false},
        {pb::ActionCondition_IsValid, 8191, false},
        {pb::ActionCondition_IsValid, 8193, false},
        {pb::ActionCondition_IsValid, 31, false},
        {pb::ActionCondition_IsValid, 33, false},
        {pb::ActionCondition_IsValid, -1, false},
        {pb::ActionRegistryDataType_IsValid, 5, true},
        {pb::ActionRegistryDataType_IsValid, 6, false},
        {pb::ActionRegistryDataType_IsValid, -1, false},
        {pb::ActionRegistryHiveType_IsValid, 2, true},
        {pb::ActionRegistryHiveType_IsValid, 3, false},
        {pb::ActionRegistryHiveType_IsValid, -1, false},
        {pb::TqiReportType_IsValid, 0, true},
        {pb::TqiReportType_IsValid, 1, true},
        {pb::TqiReportType_IsValid, 2, false},
        {pb::TqiReportType_IsValid, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.check(c.value), c.valid) << c.value;
    }
}

}  // namespace
