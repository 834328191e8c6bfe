// The camera file against the devices it gives and their properties.
#include <algorithm>
#include <string_view>

#include "ModuleHost.h"

using namespace halden_test;

namespace {

// What the host sees of one device: id, display name, then the five
// properties in their order ("Ip", "Channel", "UseMxPEG", "FrameRate",
// "Port") as text.
struct SeenDevice {
    std::string id;
    std::string displayName;
    std::vector<std::string> properties;
    // Compares member by member, which lets EXPECT_EQ compare whole device lists, order included.
    bool operator==(const SeenDevice&) const = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print the devices
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const SeenDevice& d) {
    os << d.id << " / " << d.displayName << " :";
    for (const std::string& p : d.properties) {
        os << " " << p;
    }
    return os;
}

// One camera file with the result expected from plugging it and the devices expected, in the order
// in which they are announced.
struct CameraFileCase {
    const char* name;
    const char* ini;
    VResult plugResult;
    std::vector<SeenDevice> devices;
};

// Reads a device through the module's function table. The handle comes from a notification, and
// the tests call this before unplug, while the device is still there.
SeenDevice seen(const VDeviceManagerInterface& dm, VDeviceHandle device) {
    SeenDevice d{
        deviceString(dm.GetDeviceId, device), deviceString(dm.GetDeviceDisplayName, device), {}};
    const std::vector<std::string> keys = {"Ip", "Channel", "UseMxPEG", "FrameRate", "Port"};
    const std::vector<PropertyValue> properties = readProperties(dm, device);
    for (size_t i = 0; i < properties.size(); ++i) {
        // A property beyond the fifth is compared with "?" and so fails here instead of reading
        // past keys. A missing one gives a shorter list, which the caller's comparison of devices
        // catches.
        EXPECT_EQ(properties[i].key, i < keys.size() ? keys[i] : "?");
        d.properties.push_back(properties[i].value);
    }
    return d;
}

const CameraFileCase kCases[] = {
    {"TwoCameraExample",
     "[Camera]\nIp = 192.0.2.10\nPort = 8080\nFrameRate = 12\n"
     "[Camera]\nIp = 192.0.2.11\nDisplayName = Gate\n",
     0,
     {{"192.0.2.10", "192.0.2.10", {"192.0.2.10", "right", "1", "12", "8080"}},
      {"192.0.2.11", "Gate", {"192.0.2.11", "right", "1", "20", "80"}}}},
    {"OnlyIp",
     "[Camera]\nIp = 10.0.0.5\n",
     0,
     {{"10.0.0.5", "10.0.0.5", {"10.0.0.5", "right", "1", "20", "80"}}}},
    {"EveryKey",
     "; a comment\n[Camera]\nId = cam-7\nDisplayName = \"Back door\"\nIp = cam.example\n"
     "Port = 0x1F90\nChannel = left\nUseMxPEG = off\nFrameRate = 5\nUnknown = x\n",
     0,
     {{"cam-7", "Back door", {"cam.example", "left", "0", "5", "8080"}}}},
    {"ValuesThatDoNotParseKeepDefaults",
     "[Camera]\nIp = 10.0.0.6\nPort = abc\nFrameRate = 7x\nUseMxPEG = maybe\n",
     0,
     {{"10.0.0.6", "10.0.0.6", {"10.0.0.6", "right", "1", "20", "80"}}}},
    {"SectionNotNamedCamera", "[Cameras]\nIp = 10.0.0.7\n[camera]\nIp = 10.0.0.8\n", 0, {}},
    {"SectionWithoutOrWithEmptyIp",
     "[Camera]\nId = a\n[Camera]\nIp =\n[Camera]\nIp = 10.0.0.9\n",
     0,
     {{"10.0.0.9", "10.0.0.9", {"10.0.0.9", "right", "1", "20", "80"}}}},
    {"RepeatedKeyKeepsTheLaterValue",
     "[Camera]\nIp = 10.0.0.1\nPort = 81\nIp = 10.0.0.2\nPort = 82\n",
     0,
     {{"10.0.0.2", "10.0.0.2", {"10.0.0.2", "right", "1", "20", "82"}}}},
    {"EmptyFile", "", 0, {}},
    {"ItemsBeforeTheFirstSectionAreIgnored",
     "Ip = 10.0.0.3\nPort = 99\n[Camera]\nFrameRate = 3\n[Camera]\nIp = 10.0.0.4\n",
     0,
     {{"10.0.0.4", "10.0.0.4", {"10.0.0.4", "right", "1", "20", "80"}}}},
    // A Url stands for the keys it names at its line; between it and a key
    // of its own the later line counts. An IPv6 host loses its brackets.
    {"UrlGivesTheAddressAndTheQuery",
     "[Camera]\nUrl = http://viewer@192.0.2.20:8080/?camera=yard&fps=12&stream=full\n"
     "[Camera]\nUrl = http://[2001:db8::5]/\nId = v6\n"
     "[Camera]\nPort = 81\nChannel = gate\nUrl = http://cam.example/?fps=3\nFrameRate = 9\n",
     0,
     {{"192.0.2.20", "192.0.2.20", {"192.0.2.20", "yard", "0", "12", "8080"}},
      {"v6", "2001:db8::5", {"2001:db8::5", "right", "1", "20", "80"}},
      {"cam.example", "cam.example", {"cam.example", "gate", "1", "9", "80"}}}},
    {"UrlThatDoesNotParseSetsNothing",
     "[Camera]\nUrl = http://viewer:pw@cam/\n[Camera]\nIp = 10.0.0.30\nUrl = ftp://x/\n",
     0,
     {{"10.0.0.30", "10.0.0.30", {"10.0.0.30", "right", "1", "20", "80"}}}},
    {"MalformedLineFailsThePlugAndKeepsNothing",
     "[Camera]\nIp = 10.0.0.10\n[Camera]\nthis is not an item\nIp = 10.0.0.11\n",
     V_E_FORMAT,
     {}},
};

class CameraFile : public ::testing::TestWithParam<CameraFileCase> {};

} // namespace

// Runs the module through load, init, plug and unplug, and rebuilds the device list from the
// notifications that plugging caused. The malformed case takes the same path: plug returns its
// error, no device is announced, and unplug must still return 0.
TEST_P(CameraFile, GivesTheseDevices) {
    const CameraFileCase& c = GetParam();
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    const std::string ini = c.ini;
    ASSERT_EQ(host.plug(&ini), c.plugResult) << lastError();
    const VDeviceManagerInterface& dm = host.table();
    std::vector<SeenDevice> devices;
    // Read before unplug, so the list holds only what plugging announced, and each entry must be
    // an addition from this plugin.
    for (const Notification& n : host.notifications()) {
        EXPECT_EQ(n.kind, Notification::Added);
        EXPECT_EQ(n.plugin, host.plugin());
        EXPECT_EQ(n.context, nullptr);
        devices.push_back(seen(dm, n.device));
    }
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(host.unplug(), 0) << lastError();
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, CameraFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraFileError, MalformedFileReportsTheReadersText) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    const std::string ini = "[Camera]\nIp = 10.0.0.10\ngarbage\n";
    ASSERT_EQ(host.plug(&ini), V_E_FORMAT);
    // The garbage is on the third line of the file. Only the file name and line number are
    // searched for, as the rest of the message may vary.
    EXPECT_NE(lastError().message.find("VdmHalden.ini:3"), std::string::npos) << lastError();
    EXPECT_TRUE(host.notifications().empty());
}

namespace {

// The warnings the host application receives while a camera file is read.
class Reports {
public:
    // Registers this object's address as the context, so the object has to stay in place until the
    // destructor takes the handler away again.
    Reports() { VReportSetHandler(&Reports::take, this); }
    ~Reports() { VReportSetHandler(nullptr, nullptr); }
    // A copy would not be the registered object, yet its destructor would remove the handler while
    // the original still needs it.
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;
    // Each text from "VdmHalden.ini:" on (the directory is a fresh one).
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const std::string& t : m_texts) {
            const size_t at = t.find("VdmHalden.ini:");
            // A text without the file name is kept whole, so that it appears in the failed
            // comparison instead of vanishing.
            out.push_back(at == std::string::npos ? t : t.substr(at));
        }
        return out;
    }
    const std::vector<std::string>& raw() const { return m_texts; }

private:
    // Static because the handler is a plain function pointer; the context leads back to the
    // object. The text is copied at once, so nothing depends on how long the pointer stays valid.
    static void take(void* context, int32_t severity, const char* text) {
        EXPECT_EQ(severity, V_REPORT_WARNING);
        static_cast<Reports*>(context)->m_texts.emplace_back(text);
    }
    std::vector<std::string> m_texts;
};

// One camera file that plugs without error, the number of devices it must still give, and its
// warnings in the exact order of their arrival.
struct WarningCase {
    const char* name;
    const char* ini;
    size_t devices;
    std::vector<std::string> warnings;
};

const WarningCase kWarningCases[] = {
    {"SectionNameInLowerCase",
     "[camera]\nIp = 10.0.0.1\n[Camera]\nIp = 10.0.0.2\n",
     1,
     {"VdmHalden.ini:1: section [camera] ignored: cameras are sections named [Camera] (the "
      "name is case-sensitive)"}},
    {"SectionOfAnotherName",
     "[Cameras]\nIp = 10.0.0.1\nWhatever = 1\n",
     0,
     {"VdmHalden.ini:1: section [Cameras] ignored: cameras are sections named [Camera]"}},
    {"SectionWithoutIpOrWithAnEmptyOne",
     "# two broken cameras\n[Camera]\nPort = 8080\n\n[Camera]\nIp =\n[Camera]\nIp = 10.0.0.3\n",
     1,
     {"VdmHalden.ini:2: section [Camera] dropped: it has no Ip",
      "VdmHalden.ini:5: section [Camera] dropped: its Ip is empty"}},
    {"ValuesThatDoNotParseNameTheValueKept",
     "[Camera]\nIp = 10.0.0.4\nPort = 18o81\nFrameRate = fast\nUseMxPEG = maybe\n"
     "Port = 8081\nPort = x\n",
     1,
     {"VdmHalden.ini:3: Port = 18o81 is not a whole number; Port stays 80",
      "VdmHalden.ini:4: FrameRate = fast is not a whole number; FrameRate stays 20",
      "VdmHalden.ini:5: UseMxPEG = maybe is not true/false, 1/0, yes/no or on/off; UseMxPEG "
      "stays true",
      "VdmHalden.ini:6: Port given twice in one section (lines 3 and 6): the later one counts",
      "VdmHalden.ini:7: Port given twice in one section (lines 6 and 7): the later one counts",
      "VdmHalden.ini:7: Port = x is not a whole number; Port stays 8081"}},
    {"UnknownKeys",
     "[Camera]\nIp = 10.0.0.5\nip = 10.0.0.6\nFps = 12\nUser = admin\nPassword = x\n"
     "FirstPictureTimeout = 5000\n",
     1,
     {"VdmHalden.ini:3: unknown key ip ignored (keys are case-sensitive: Ip)",
      "VdmHalden.ini:4: unknown key Fps ignored"}},
    {"ColourOtherThanCameraOrJfif",
     "[Camera]\nIp = 10.0.0.6\nColour = jfif\nColour = sRGB\ncolour = jfif\n",
     1,
     {"VdmHalden.ini:4: Colour given twice in one section (lines 3 and 4): the later one counts",
      "VdmHalden.ini:4: Colour = sRGB is not camera or jfif; Colour stays jfif",
      "VdmHalden.ini:5: unknown key colour ignored (keys are case-sensitive: Colour)"}},
    {"KeysBeforeTheFirstSection",
     "Ip = 10.0.0.7\n[Camera]\nIp = 10.0.0.8\n",
     1,
     {"VdmHalden.ini:1: Ip before the first section ignored"}},
    // The later line wins; both lines are named, a password by its key only.
    {"KeyGivenTwiceInOneSection",
     "[Camera]\nIp = 10.0.0.10\nIp = 10.0.0.11\nPassword = hunter2\nPassword = swordfish\n"
     "[Camera]\nIp = 10.0.0.12\n",
     2,
     {"VdmHalden.ini:3: Ip given twice in one section (lines 2 and 3): the later one counts",
      "VdmHalden.ini:5: Password given twice in one section (lines 4 and 5): the later one "
      "counts"}},
    // The first camera keeps the id for a lookup; a camera without Id goes by
    // its Ip, so two of those on one address collide as well.
    {"DuplicateIdNamesTheFirst",
     "[Camera]\nId = gate\nIp = 10.0.0.13\n[Camera]\nIp = 10.0.0.14\nId = gate\n"
     "[Camera]\nIp = 10.0.0.15\n[Camera]\nIp = 10.0.0.15\n",
     4,
     {"VdmHalden.ini:6: Id gate is already the id of the camera at line 2: both are offered, and "
      "a lookup by id (capture --device gate) takes the one at line 2",
      "VdmHalden.ini:9: Id 10.0.0.15 is already the id of the camera at line 7: both are "
      "offered, and a lookup by id (capture --device 10.0.0.15) takes the one at line 7"}},
    // Named at the line of the value the camera keeps; a later good value
    // or a dropped section gives none.
    {"PortOrFrameRateThatCannotWork",
     "[Camera]\nIp = 10.0.0.16\nPort = 99999\nFrameRate = 0\n"
     "[Camera]\nIp = 10.0.0.17\nPort = 0\nPort = x\nFrameRate = -5\n"
     "[Camera]\nIp = 10.0.0.18\nPort = -1\nPort = 65535\nFrameRate = 1\n"
     "[Camera]\nPort = 0\n",
     3,
     {"VdmHalden.ini:3: Port = 99999 is outside 1..65535: a capture of this camera fails (port "
      "99999 is out of range)",
      "VdmHalden.ini:4: FrameRate = 0 is not above 0: a capture asks the camera for fps=0 as it "
      "stands, and the camera decides what it sends, if anything",
      "VdmHalden.ini:8: Port given twice in one section (lines 7 and 8): the later one counts",
      "VdmHalden.ini:8: Port = x is not a whole number; Port stays 0",
      "VdmHalden.ini:7: Port = 0 is outside 1..65535: a capture of this camera fails (port 0 is "
      "out of range)",
      "VdmHalden.ini:9: FrameRate = -5 is not above 0: a capture asks the camera for fps=-5 as "
      "it stands, and the camera decides what it sends, if anything",
      "VdmHalden.ini:13: Port given twice in one section (lines 12 and 13): the later one counts",
      "VdmHalden.ini:15: section [Camera] dropped: it has no Ip"}},
    // A Url's reason is given, never its value (which may hold a password).
    {"UrlRefusedOrGivingWhatAnotherLineGave",
     "[Camera]\nUrl = http://viewer:Pw-Kite-77@cam/\n"
     "[Camera]\nIp = 10.0.0.20\nUrl = http://cam:99999/\n"
     "[Camera]\nPort = 81\nUrl = http://10.0.0.21/?camera=a\nChannel = b\n"
     "[Camera]\nUrl = http://10.0.0.22/\nUrl = http://10.0.0.23/\n",
     3,
     {"VdmHalden.ini:2: Url ignored: a camera URL never holds a password: give it with "
      "--password-file FILE (in the camera file, the Password key) and write the URL as "
      "http://USER@HOST/",
      "VdmHalden.ini:1: section [Camera] dropped: it has no Ip",
      "VdmHalden.ini:5: Url ignored: the port 99999 is not a whole number from 1 to 65535",
      "VdmHalden.ini:8: Url gives the Port that line 7 gave too: the later line counts",
      "VdmHalden.ini:9: Channel also given by the Url at line 8: the later line counts",
      "VdmHalden.ini:12: Url given twice in one section (lines 11 and 12): the later one counts"}},
    {"AFileWithoutMistakesGivesNoWarning",
     "; fine\n[Camera]\nIp = 10.0.0.9\nPort = 0x1F90\nUseMxPEG = off\nFrameRate = 5\n",
     1,
     {}},
};

// Prints the case name in GoogleTest's messages in place of a dump of the struct's bytes. It has
// to be in the same namespace as the type to be found.
void PrintTo(const WarningCase& c, std::ostream* os) {
    *os << c.name;
}

// A fixture of its own, since a parameterized suite has a single parameter type and this one runs
// on WarningCase.
class CameraFileWarnings : public ::testing::TestWithParam<WarningCase> {};

} // namespace

// Plugs a file that has mistakes but is still readable, then checks the number of devices, the
// exact warnings, and that no warning reveals a password.
TEST_P(CameraFileWarnings, NameFileAndLine) {
    const WarningCase& c = GetParam();
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    // Must exist before plug, which reads the file and sends the warnings. Being declared after
    // host, it is destroyed first, once unplug has run.
    Reports reports;
    const std::string ini = c.ini;
    ASSERT_EQ(host.plug(&ini), 0) << lastError();
    EXPECT_EQ(host.notifications().size(), c.devices);
    EXPECT_EQ(reports.texts(), c.warnings);
    std::vector<std::string> passwords; // every "Password = X" value of the file
    for (std::string_view rest = c.ini; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        // Takes off the line and its newline. The minimum covers a last line without a newline,
        // where size + 1 would go past the end of the view.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with("Password = ")) {
            // "Password = " is 11 characters long, so "Password = hunter2" gives hunter2. Only
            // lines spelled exactly this way are collected, so new cases with a password need the
            // same spacing.
            passwords.emplace_back(line.substr(11));
        }
    }
    for (const std::string& t : reports.raw()) {
        EXPECT_EQ(t.front(), '/') << "the whole path of the file: " << t;
    }
    // Uses the shortened texts, so that letters in the directory name cannot match. The search is
    // for a plain substring: with the password x, as in the unknown key case, no expected warning
    // of that case may contain the letter x.
    for (const std::string& t : reports.texts()) {
        for (const std::string& p : passwords) {
            EXPECT_EQ(t.find(p), std::string::npos) << "a password in a warning: " << t;
        }
    }
    EXPECT_EQ(host.unplug(), 0) << lastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraFileWarnings, ::testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Text of the file that a warning echoes is cut after 80 bytes (never inside
// a UTF-8 sequence) with "...", its control characters written as \xNN: a
// huge section name or value gives one short line.
TEST(CameraFileWarningText, EchoedTextIsCutAndEscaped) {
    const std::string longName(1 << 20, 'n');
    const std::string a79(79, 'a');
    const std::string ini = "[" + longName + "]\n[Camera]\nIp = 10.0.0.1\n" +
                            std::string(300, 'k') + " = 1\nPort = " + a79 +
                            "\xC3\xA9zzz\nFrameRate = 1\t2\x1B[31m\n" +
                            "Colour = " + std::string(80, 'c') + "\n";
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    Reports reports;
    ASSERT_EQ(host.plug(&ini), 0) << lastError();
    EXPECT_EQ(host.notifications().size(), 1u);
    EXPECT_EQ(reports.texts(),
              (std::vector<std::string>{
                  "VdmHalden.ini:1: section [" + std::string(80, 'n') +
                      "...] ignored: cameras are sections named [Camera]",
                  "VdmHalden.ini:4: unknown key " + std::string(80, 'k') + "... ignored",
                  "VdmHalden.ini:5: Port = " + a79 + "... is not a whole number; Port stays 80",
                  "VdmHalden.ini:6: FrameRate = 1\\x092\\x1B[31m is not a whole number; "
                  "FrameRate stays 20",
                  "VdmHalden.ini:7: Colour = " + std::string(80, 'c') +
                      " is not camera or jfif; Colour stays camera"}));
}

// One reading reports at most 100 warnings, then how many more there were;
// the file yields what it would without the limit. UpdateDevices reads the
// file again and reports again, with the same limit.
TEST(CameraFileWarningText, AtMostAHundredWarningsThenTheCount) {
    std::string ini = "[Camera]\nIp = 10.0.0.1\n";
    for (int i = 0; i < 250; ++i) {
        ini += "Unknown" + std::to_string(i) + " = x\n";
    }
    ini += "[Camera]\nIp = 10.0.0.2\n";
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    Reports reports;
    ASSERT_EQ(host.plug(&ini), 0) << lastError();
    EXPECT_EQ(host.notifications().size(), 2u);
    ASSERT_EQ(host.table().UpdateDevices(), 0) << lastError();
    const std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(texts.size(), 202u);
    for (const size_t start : {size_t{0}, size_t{101}}) {
        EXPECT_EQ(texts[start], "VdmHalden.ini:3: unknown key Unknown0 ignored");
        EXPECT_EQ(texts[start + 99], "VdmHalden.ini:102: unknown key Unknown99 ignored");
        EXPECT_EQ(texts[start + 100], "VdmHalden.ini: ... and 150 more warnings not shown");
    }
    EXPECT_EQ(host.notifications().size(), 2u); // the update changed nothing
}

// A password with a NUL byte never reaches a login: the host's reader
// refuses the line, so the file fails as malformed, naming the file and
// line but not the password.
TEST(CameraFileError, PasswordWithANulByteFailsThePlug) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    const std::string ini =
        std::string("[Camera]\nIp = 10.0.0.1\nUser = admin\nPassword = se\0cret\n", 55);
    ASSERT_EQ(host.plug(&ini), V_E_FORMAT);
    const LastError e = lastError();
    EXPECT_NE(e.message.find("VdmHalden.ini:4: a NUL byte in the line"), std::string::npos) << e;
    EXPECT_EQ(e.message.find("cret"), std::string::npos) << e;
    EXPECT_TRUE(host.notifications().empty());
}
