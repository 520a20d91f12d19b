// The management server's part of scripts/demo, from the test fixtures, and the check of its
// recording.
//
//   DemoHotelDay inbox <inbox> <request.json>
//     Writes a compact-complete release into <inbox> as a finished preparation download leaves
//     it and prints its release ID. The request: {"identity": {"deviceID", "hotelID",
//     "serverURL"}, "hotelName", "hotelRevision", "program": <programme, schema 1>, "policies":
//     {<playlist ID>: <normalisation policy>}, "loudnessLUFS": <what the receipts state>,
//     "sources": [<MP3 path>...], "settings": {<chime settings replacing the fixture's>},
//     "chimes": [{"id", "label", "startsAt", "source": <MP3 path>, "fadeOutSeconds",
//     "resumeFadeInSeconds"}]}. Relative paths resolve against the current directory.
//
//   DemoHotelDay check <root> <inbox> <hotelID> <deviceID> <recording.wav>
//     Prints what checkChimeRecording found; exits 0 when the recording holds every completed
//     chime at its ledger frame, 1 otherwise.
//
// Any other failure prints the exception on standard error and exits 2.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Fixtures/ChimeRecordingCheck.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "SorvantiJournal/ChimeOccurrence.h"

namespace {

using namespace sorvanti;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

int writeInbox(const std::string& inbox, const std::string& requestPath) {
    const JsonObjectReader request = JsonObjectReader::parse(readFile(requestPath));
    const Identity identity = Identity::fromJson(request.object("identity"));
    const double lufs = request.number("loudnessLUFS", -70, 0);

    fixtures::CompactCompletePackage package;
    package.hotelName = request.string("hotelName");
    package.hotelRevision = request.int64("hotelRevision", 1);
    package.bgm.program = LocalHotelProgramDefinition::fromJson(request.object("program"));
    package.bgm.policies.clear();
    const JsonObjectReader policies = request.object("policies");
    for (const std::string& playlist : policies.keys()) {
        package.bgm.policies.emplace(playlist, NormalizationPolicy::fromJson(policies.object(playlist)));
    }
    package.bgm.sources.clear();
    for (const JsonValueReader& path : request.array("sources")) {
        const fixtures::PackageMP3 source = fixtures::PackageMP3::of(path.string());
        package.bgm.sources.add(source);
        package.bgm.sources.receipt(source.sha256) = fixtures::playbackReceipt(source, lufs);
    }
    const JsonObjectReader settings = request.object("settings");
    for (const std::string& key : settings.keys()) package.settings[key] = settings.string(key);

    package.chimeSources.clear();
    package.inputs.clear();
    package.entries.clear();
    for (const JsonValueReader& value : request.array("chimes")) {
        const JsonObjectReader chime = value.object();
        const fixtures::PackageMP3 source = fixtures::PackageMP3::of(chime.string("source"));
        package.chimeSources.add(source);
        package.chimeSources.receipt(source.sha256) = fixtures::playbackReceipt(source, lufs);
        // One upload per chime entry; its ID is derived from the entry's.
        const std::string uploadID = stableID("upload:" + chime.string("id")).lowercaseString();
        package.inputs.push_back({.uploadID = uploadID,
                                  .sourceSHA256 = source.sha256,
                                  .filename = std::filesystem::path(chime.string("source")).filename().string()});
        package.entries.push_back({.id = chime.string("id"),
                                   .label = chime.string("label"),
                                   .startsAt = chime.string("startsAt"),
                                   .uploadID = uploadID,
                                   .fadeOutSeconds = chime.string("fadeOutSeconds"),
                                   .resumeFadeInSeconds = chime.string("resumeFadeInSeconds")});
    }
    std::cout << fixtures::writeCompactCompleteInbox(inbox, identity, package) << "\n";
    return 0;
}

int check(char** argv) {
    const fixtures::ChimeRecordingReport report =
        fixtures::checkChimeRecording(argv[0], argv[1], {.hotelID = argv[2], .deviceID = argv[3]}, argv[4]);
    std::cout << report.describe();
    return report.passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "inbox" && argc == 4) return writeInbox(argv[2], argv[3]);
        if (command == "check" && argc == 7) return check(argv + 2);
        std::cerr << "usage: DemoHotelDay inbox <inbox> <request.json> | check <root> <inbox> <hotelID> <deviceID> "
                     "<recording.wav>\n";
    } catch (const std::exception& error) {
        std::cerr << "DemoHotelDay: " << error.what() << "\n";
    }
    return 2;
}
