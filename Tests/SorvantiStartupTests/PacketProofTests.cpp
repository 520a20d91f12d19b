/*
 * Tests how event packets are checked and turned into records, at three widths: rows takes a bare
 * event array, verifiedReply a whole server reply with its packet and receipt, and Lane::proof an
 * archive published in the vault. The fixture generates a journal with matching replies and
 * archives, and the refusal tables take such valid material, change it and compare the failure
 * code that codeOf returns, where "ok" stands for no failure. An edit often upsets more than one
 * rule, so the expected code also fixes which check answers first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::GeneratedEvent;
using testing::RetentionLaneFixture;
using testing::ScratchDirectory;
using testing::VaultFixture;

// A copy of `object` with one member set.
J with(J object, const std::string& key, J value) {
    object.set(key, std::move(value));
    return object;
}

// Edits the packet but leaves the receipt as it was, still describing the packet before the edit.
// Cases built this way expect packet codes such as packet_binding, so the packet has to be judged
// before the receipt. `reply` must have a "packet" member, since the result of find is
// dereferenced directly.
J withPacket(const J& reply, const std::string& key, J value) {
    return with(reply, "packet", with(*reply.find("packet"), key, std::move(value)));
}

// The packet stays intact here, so a failure can come only from the changed receipt member.
// `reply` must have a "receipt" member.
J withReceipt(const J& reply, const std::string& key, J value) {
    return with(reply, "receipt", with(*reply.find("receipt"), key, std::move(value)));
}

// Gives the records that a successful check should return: same order, with each body as its plain
// text and not as the base64 the packet carries.
std::vector<Record> recordsOf(const std::vector<GeneratedEvent>& events) {
    std::vector<Record> records;
    for (const auto& event : events) records.push_back(Record{event.sequence, event.id, event.body});
    return records;
}

std::string bodyBase64(const std::string& body) { return base64::encode(body); }

// A song lane whose journal holds 70 events of 400 bytes (base64 with "==" padding).
class PacketProofTest : public ::testing::Test {
protected:
    // 70 events exceed the 64 one packet may hold, so tests can ask for 65 at once or put 65..70
    // in a second archive. Since 400 = 3 * 133 + 1, a body encodes to 134 * 4 = 536 characters,
    // the last two being "=".
    PacketProofTest() { song.journal.append(70, 400); }

    // The array is returned by value, so a test may edit its events without touching the fixture.
    J::Array packetEvents(std::int64_t first, std::int64_t last) const {
        return *song.reply(first, last).find("packet")->find("events")->asArray();
    }

    ScratchDirectory scratch{"sorvanti-proof"};
    // Must stay declared after `scratch`: members are built in declaration order and this one
    // needs the directory's path, and in reverse order it is destroyed while the directory still
    // exists.
    RetentionLaneFixture song{scratch.path()};
};

TEST_F(PacketProofTest, RowsAcceptOneToSixtyFourEvents) {
    // The second argument is the sequence just before the packet's first event: 0 for events
    // 1..64, and 6 for event 7 alone.
    EXPECT_EQ(rows(packetEvents(1, 64), 0, song.lane.identity), recordsOf(song.journal.range(1, 64)));
    EXPECT_EQ(rows(packetEvents(7, 7), 6, song.lane.identity), recordsOf(song.journal.range(7, 7)));
    EXPECT_EQ(codeOf([&] { rows(packetEvents(1, 65), 0, song.lane.identity); }), "packet_budget");
    EXPECT_EQ(codeOf([&] { rows({}, 0, song.lane.identity); }), "packet_budget");
}

TEST_F(PacketProofTest, RowsRefuseAnythingButThisJournalsRun) {
    const J& identity = song.lane.identity;
    const GeneratedEvent& second = song.journal.event(2);
    const auto setBody = [](J& event, const std::string& body) { event.set("bodyBase64", J::string(bodyBase64(body))); };
    // Starts from the second event's own body, so only the named key is wrong when the result is
    // put into e[1].
    const auto bodyWith = [&](const std::string& key, J value) {
        return with(J::parse(second.body), key, std::move(value)).text();
    };
    // `after` is passed to rows as the sequence the packet should follow; `change` edits a valid
    // array of events 1..3.
    struct Case {
        const char* name;
        std::int64_t after;
        std::function<void(J::Array&)> change;
        std::string expected;
    };
    // Several inputs are shaped to get past simpler checks. The braced id keeps 36 characters (1 +
    // 34 + 1), so its length alone does not give it away. 10928 letters "A" are well-formed base64
    // just one group of four above 10924, so only the length is wrong. The id repeated in lower
    // case also disagrees with its body, yet sequence_or_id is expected, so duplicates are found,
    // ignoring case, before bodies are compared. The id inside a body, in contrast, must match
    // letter for letter.
    const std::vector<Case> cases = {
        {"the packet as sent", 0, [](J::Array&) {}, "ok"},
        {"a gap in the sequences", 0, [](J::Array& e) { e[2].set("sequence", J::number(4)); }, "sequence_or_id"},
        {"a packet that does not follow `after`", 1, [](J::Array&) {}, "sequence_or_id"},
        {"a sequence below 1", -1, [](J::Array& e) { e[0].set("sequence", J::number("0")); }, "sequence_or_id"},
        {"one id twice, in two letter cases", 0,
         [](J::Array& e) { e[1].set("id", J::string(text::asciiLowercased(*e[0].find("id")->asString()))); },
         "sequence_or_id"},
        {"an event that is not an object", 0, [](J::Array& e) { e[1] = J::array(); }, "json_object"},
        {"an extra key", 0, [](J::Array& e) { e[1].set("acknowledged", J::boolean(true)); }, "json_keys"},
        {"a sequence written 2.0", 0, [](J::Array& e) { e[1].set("sequence", J::number("2.0")); }, "json_integer"},
        {"an id that is not a UUID", 0,
         [&](J::Array& e) { e[1].set("id", J::string("{" + second.id.substr(1, 34) + "}")); }, "invalid_uuid"},
        {"a body that is not a string", 0, [](J::Array& e) { e[1].set("bodyBase64", J::number(1)); }, "json_string"},
        {"base64 with a line break", 0,
         [](J::Array& e) {
             std::string text = *e[1].find("bodyBase64")->asString();
             e[1].set("bodyBase64", J::string(text.insert(76, "\n")));
         },
         "body_base64"},
        {"base64 without padding", 0,
         [](J::Array& e) {
             std::string text = *e[1].find("bodyBase64")->asString();
             // Drops the two "=" characters, 536 down to 534. The data is all there, but the
             // padding is required.
             e[1].set("bodyBase64", J::string(text.substr(0, text.size() - 2)));
         },
         "body_base64"},
        {"base64 with bits set after the data", 0,
         [](J::Array& e) {
             std::string text = *e[1].find("bodyBase64")->asString();
             // The character before "==" carries two bits of data and four that must be zero, so
             // it is one of A, Q, g or w. Adding one sets the lowest spare bit, for example Q to
             // R: the decoded bytes would be the same, but a body may have only one spelling.
             text[text.size() - 3] = static_cast<char>(text[text.size() - 3] + 1);
             e[1].set("bodyBase64", J::string(text));
         },
         "body_base64"},
        {"base64 longer than 10924 characters", 0,
         [](J::Array& e) { e[1].set("bodyBase64", J::string(std::string(10928, 'A'))); }, "body_budget"},
        {"an empty body", 0, [&](J::Array& e) { setBody(e[1], ""); }, "body_budget"},
        {"a body that is not an object", 0, [&](J::Array& e) { setBody(e[1], "[1]"); }, "json_object"},
        {"a body with a lone surrogate", 0, [&](J::Array& e) { setBody(e[1], "{\"id\":\"\\ud800\"}"); },
         "json_string"},
        {"a body naming the id in another case", 0,
         [&](J::Array& e) { setBody(e[1], bodyWith("id", J::string(text::asciiLowercased(second.id)))); },
         "event_identity"},
        {"a body of another device", 0,
         [&](J::Array& e) {
             setBody(e[1], bodyWith("identity", with(identity, "deviceID", J::string("device-2"))));
         },
         "event_identity"},
        {"an unknown evidence", 0, [&](J::Array& e) { setBody(e[1], bodyWith("evidence", J::string("heard"))); },
         "event_identity"},
    };
    // Each case gets a new array, so edits do not add up from one case to the next.
    for (const auto& c : cases) {
        J::Array events = packetEvents(1, 3);
        c.change(events);
        EXPECT_EQ(codeOf([&] { rows(events, c.after, identity); }), c.expected) << c.name;
    }
}

TEST_F(PacketProofTest, RowsBoundEachBodyAndThePacketsTotal) {
    // The shared lane's bodies are too small to reach the limits, so this test uses a lane of its
    // own with bodies of 8192 bytes.
    ScratchDirectory other{"sorvanti-proof-large"};
    RetentionLaneFixture large{other.path()};
    large.journal.append(9, 8192);
    const J& identity = large.lane.identity;
    const auto events = [&](std::int64_t count) {
        return *large.reply(1, count).find("packet")->find("events")->asArray();
    };
    // 8 * 8192 = 65536 bytes is the largest accepted total. A ninth body brings it to 73728 and is
    // refused, though each body is within its own limit.
    EXPECT_EQ(rows(events(8), 0, identity).size(), 8u);
    EXPECT_EQ(codeOf([&] { rows(events(9), 0, identity); }), "body_budget");
    J::Array oversized = events(1);
    // One byte over the limit for a single body cannot be seen in the base64 length: 8192 and 8193
    // bytes both take 2731 groups of four, 10924 characters. The decoded size therefore has to be
    // checked as well, and the length expectation below confirms that the encoded text is not what
    // gets refused.
    const std::string body = testing::generatedEventBody(large.journal.event(1).id, identity, 1, 8193);
    oversized[0].set("bodyBase64", J::string(bodyBase64(body)));
    EXPECT_EQ(bodyBase64(body).size(), 10924u);
    EXPECT_EQ(codeOf([&] { rows(oversized, 0, identity); }), "body_budget");
}

TEST_F(PacketProofTest, VerifiedReplyReturnsTheRowsOfAMatchingReply) {
    EXPECT_EQ(verifiedReply(song.reply(1, 5), song.lane.binding, song.lane.identity),
              recordsOf(song.journal.range(1, 5)));
    // Only the packet that starts the journal proves its anchor against its own rows.
    EXPECT_EQ(verifiedReply(song.reply(6, 8), song.lane.binding, song.lane.identity),
              recordsOf(song.journal.range(6, 8)));
    // The anchor has the right form, 64 lowercase hex digits, but belongs to no event here. It
    // passes because the packet starts at event 6; in the table below, a packet starting at event
    // 1 with a wrong anchor gives proof_content.
    const J laterWithOtherAnchor = song.server.reply(song.journal.range(6, 8), std::string(64, 'e'));
    EXPECT_EQ(codeOf([&] { verifiedReply(laterWithOtherAnchor, song.lane.binding, song.lane.identity); }), "ok");
}

TEST_F(PacketProofTest, VerifiedReplyRefusesAReplyThatDiffersFromThePacket) {
    const J reply = song.reply(1, 3);
    struct Case {
        const char* name;
        J reply;
        std::string expected;
    };
    // Wrong JSON types and extra keys give json codes, while values of the right type that do not
    // fit the lane give packet_binding. A schema version written 1.0 is refused too, so the
    // spelling of a number counts and not just its value.
    std::vector<Case> cases = {
        {"not an object", J::array(), "json_object"},
        {"an extra key", with(reply, "note", J::string("x")), "json_keys"},
        {"a packet that is not an object", with(reply, "packet", J::null()), "json_object"},
        {"a packet with an extra key", withPacket(reply, "hash", J::string("x")), "json_keys"},
        {"afterSequence as text", withPacket(reply, "afterSequence", J::string("0")), "json_integer"},
        {"an anchor that is not a string", withPacket(reply, "anchor", J::number(1)), "json_string"},
        {"packet schema 1.0", withPacket(reply, "schemaVersion", J::number("1.0")), "packet_binding"},
        {"another stream",
         withPacket(reply, "streamID", J::string(text::asciiLowercased("0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"))),
         "packet_binding"},
        {"the stream in upper case",
         withPacket(reply, "streamID", J::string("X" + song.lane.binding.find("streamID")->asString()->substr(1))),
         "packet_binding"},
        {"another lane", withPacket(reply, "lane", J::string("chime")), "packet_binding"},
        {"a negative afterSequence", withPacket(reply, "afterSequence", J::number(-1)), "packet_binding"},
        {"an anchor in upper case", withPacket(reply, "anchor", J::string(std::string(64, 'A'))), "packet_binding"},
        {"events that are not an array", withPacket(reply, "events", J::object()), "json_array"},
        {"a first packet whose anchor is not its first body",
         song.server.reply(song.journal.range(1, 3), Sha256::hex(song.journal.event(2).body)), "proof_content"},
        {"a receipt that is not an object", with(reply, "receipt", J::array()), "json_object"},
        {"a receipt with an extra key", withReceipt(reply, "note", J::string("x")), "json_keys"},
    };
    // Each value is plausible in itself but untrue of this reply, which covers events 1..3 after 0
    // with 3 * 400 = 1200 body bytes. So 1201 is one byte too many, 4 one sequence too far, and
    // 3.0 the right count in the wrong spelling.
    const std::vector<std::pair<const char*, J>> receiptChanges = {
        {"schemaVersion", J::number("1.0")},
        {"kind", J::string("durableArchiveCopy")},
        {"hotelID", J::string("hotel-2")},
        {"deviceID", J::string("device-2")},
        {"streamID", J::string(std::string(8, 'a') + "-0000-4000-8000-000000000000")},
        {"packetSHA256", J::string(Sha256::hex("another packet"))},
        {"afterSequence", J::number("1")},
        {"throughSequence", J::number("4")},
        {"events", J::number("3.0")},
        {"bodyBytes", J::number("1201")},
        {"acousticOutputConfirmed", J::boolean(true)},
        {"sourceDeleted", J::boolean(true)},
    };
    for (const auto& [key, value] : receiptChanges) {
        cases.push_back({key, withReceipt(reply, key, value), "management_receipt"});
    }
    // The time must be a finite number above zero. 1e999 is beyond the range of a double, while
    // 1e-300 is tiny but still representable and so accepted.
    for (const auto& [literal, expected] : std::vector<std::pair<std::string, std::string>>{
             {"0", "receipt_time"}, {"-1.5", "receipt_time"}, {"1e999", "receipt_time"}, {"1e-300", "ok"}}) {
        cases.push_back({"receivedAt", withReceipt(reply, "receivedAt", J::number(literal)), expected});
    }
    cases.push_back({"receivedAt as text", withReceipt(reply, "receivedAt", J::string("1700000000")), "receipt_time"});
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { verifiedReply(c.reply, song.lane.binding, song.lane.identity); }), c.expected)
            << c.name;
    }
}

// The second archive names the first as its `previous`, so the first has to be archived before it.
// A proof returns the rows of the named archive only: 65..70 for the head, and 1..64 when the
// first is asked for by its own name.
TEST_F(PacketProofTest, ProofOfAnArchiveChain) {
    const auto first = song.archive(1, 64);
    const auto second = song.archive(65, 70);
    const PacketProof head = song.lane.proof(second.manifest);
    EXPECT_EQ(head.manifest, second.manifest);
    EXPECT_EQ(head.meta, second.meta);
    EXPECT_EQ(*head.meta.find("previous"), J::string(first.manifest));
    EXPECT_EQ(head.packet, *song.reply(65, 70).find("packet"));
    EXPECT_EQ(head.rows, recordsOf(song.journal.range(65, 70)));
    EXPECT_EQ(song.lane.proof(first.manifest).rows, recordsOf(song.journal.range(1, 64)));
}

// Changes one character of a vault file: the one `offset` bytes after the first `marker`.
void flip(const VaultFixture& vault, const std::string& name, const std::string& marker, std::size_t offset) {
    std::string bytes = vault.read(name);
    const std::size_t at = bytes.find(marker);
    // Stops before npos is used as an index. The assertion returns from this helper only, leaving
    // the file unwritten, and the calling test goes on.
    ASSERT_NE(at, std::string::npos) << name << " " << marker;
    // The offset counts from the start of the marker, not its end. For "sourceKey":" the marker is
    // 13 characters long, so offset 20 is the eighth character of the value.
    char& c = bytes[at + offset];
    // The new character always differs from the old one and is itself a hex digit, so a changed
    // digest keeps its length and form and the JSON still parses. The refusal then comes from
    // comparing values.
    c = c == '0' ? '1' : '0';
    vault.write(name, bytes);
}

TEST_F(PacketProofTest, OneChangedByteInAnyVaultFileBreaksTheProof) {
    struct Case {
        const char* name;
        std::function<void(const VaultFixture&, const VaultFixture::Archive&)> change;
        std::string expected;
    };
    // The codes show which link of the proof notices the change. The management record has two:
    // its own manifest name is part of the binding, while the server's receipt kept inside it
    // fails with the same code that verifiedReply gives.
    const std::vector<Case> cases = {
        {"manifest", [](auto& v, auto& a) { flip(v, a.manifest + ".json", "\"sourceKey\":\"", 20); }, "manifest_hash"},
        {"packet file", [](auto& v, auto& a) { flip(v, a.content + ".jsonl.gz", "", 30); }, "content_hash"},
        {"archive receipt",
         [](auto& v, auto& a) { flip(v, "receipt-" + a.manifest + ".json", "\"contentSHA256\":\"", 20); },
         "archive_receipt"},
        {"management record, its manifest name",
         [](auto& v, auto& a) { flip(v, "management-" + a.manifest + ".json", "\"manifest\":\"", 20); },
         "proof_binding"},
        {"management record, the server's receipt",
         [](auto& v, auto& a) { flip(v, "management-" + a.manifest + ".json", "\"packetSHA256\":\"", 20); },
         "management_receipt"},
    };
    for (const auto& c : cases) {
        // Archives the events anew before each change, so that the expected code belongs to that
        // change and not to an earlier one.
        const auto archived = song.archive(1, 3);
        c.change(song.vault, archived);
        EXPECT_EQ(codeOf([&] { song.lane.proof(archived.manifest); }), c.expected) << c.name;
    }
}

TEST_F(PacketProofTest, ProofRefusesArchivesWhosePartsDisagree) {
    const auto archived = song.archive(1, 3);
    std::string lines;
    for (const J& event : packetEvents(1, 3)) lines += event.text() + "\n";
    const std::string firstLine = lines.substr(0, lines.find('\n'));
    const std::string rest = lines.substr(firstLine.size() + 1);
    // Pads the first line to `length` characters, not counting the line feed. Spaces after a JSON
    // value are allowed, so the length limit is all that can refuse it: 11999 passes and 12000
    // does not.
    const auto padded = [&](std::size_t length) { return firstLine + std::string(length - firstLine.size(), ' ') + "\n" + rest; };
    const J otherIdentity = with(song.lane.identity, "hotelID", J::string("hotel-2"));

    struct Parts {
        J meta;
        std::string lines;
        J reply;
    };
    struct Case {
        const char* name;
        std::function<void(Parts&)> change;
        std::string expected;
    };
    // The manifest is first held to fixed limits and its own arithmetic (manifest_budget), then to
    // the events themselves (manifest_counts). First sequence 1 with 3 events must end at 3, so a
    // last sequence of 4 fails the former. 1201 body bytes are within the limit of 65536 but
    // differ from the real 1200, so they fail the latter.
    const std::vector<Case> cases = {
        {"the parts as written", [](Parts&) {}, "ok"},
        {"a line padded with spaces to 11999 bytes", [&](Parts& p) { p.lines = padded(11999); }, "ok"},
        {"a line of 12000 bytes", [&](Parts& p) { p.lines = padded(12000); }, "segment_budget"},
        {"no final line feed", [](Parts& p) { p.lines.pop_back(); }, "segment_ending"},
        {"an empty line between events", [&](Parts& p) { p.lines = firstLine + "\n\n" + rest; }, "segment_budget"},
        {"one line fewer than events", [&](Parts& p) { p.lines = rest; }, "segment_budget"},
        {"text after an event", [&](Parts& p) { p.lines = firstLine + " x\n" + rest; }, "json_trailing"},
        {"a lone surrogate in an event", [&](Parts& p) { p.lines = "[\"\\ud800\"]\n" + rest; }, "json_string"},
        {"an extra manifest key", [](Parts& p) { p.meta.set("note", J::null()); }, "json_keys"},
        {"events as text", [](Parts& p) { p.meta.set("events", J::string("3")); }, "json_integer"},
        {"a source key that is not a string", [](Parts& p) { p.meta.set("sourceKey", J::null()); }, "json_string"},
        {"manifest schema 2", [](Parts& p) { p.meta.set("schemaVersion", J::number(2)); }, "manifest_budget"},
        {"another identity", [&](Parts& p) { p.meta.set("identity", otherIdentity); }, "manifest_budget"},
        {"a source key in upper case",
         [](Parts& p) { p.meta.set("sourceKey", J::string(std::string(64, 'A'))); }, "manifest_budget"},
        {"no events", [](Parts& p) { p.meta.set("events", J::number(0)); }, "manifest_budget"},
        {"first sequence 0", [](Parts& p) { p.meta.set("firstSequence", J::number(0)); }, "manifest_budget"},
        {"a last sequence that does not fit", [](Parts& p) { p.meta.set("lastSequence", J::number(4)); },
         "manifest_budget"},
        {"65537 body bytes", [](Parts& p) { p.meta.set("bodyBytes", J::number(65537)); }, "manifest_budget"},
        {"a short previous name", [](Parts& p) { p.meta.set("previous", J::string("abc")); }, "previous_hash"},
        {"a previous that is a number", [](Parts& p) { p.meta.set("previous", J::number(1)); }, "json_string"},
        {"one body byte more", [](Parts& p) { p.meta.set("bodyBytes", J::number(1201)); }, "manifest_counts"},
        {"the boundary of another event",
         [&](Parts& p) {
             // Event 2 is real and its boundary well formed, but the archive ends with event 3.
             const auto& e = song.journal.event(2);
             p.meta.set("lastEvent", Record{2, e.id, e.body}.boundary());
         },
         "manifest_counts"},
        {"a kept reply of fewer events", [&](Parts& p) { p.reply = song.reply(1, 2); }, "proof_content"},
    };
    for (const auto& c : cases) {
        Parts parts{archived.meta, lines, song.reply(1, 3)};
        c.change(parts);
        // Publishing the edited parts as a new archive gives them names that fit their bytes. The
        // hash checks pass, and the proof gets as far as the disagreement between the parts.
        const auto published = song.vault.publish(parts.meta, VaultFixture::packetFile(parts.lines), parts.reply);
        EXPECT_EQ(codeOf([&] { song.lane.proof(published.manifest); }), c.expected) << c.name;
    }
    // The same valid lines without packetFile, so they are stored uncompressed and refused before
    // any line is read as an event.
    const auto plain = song.vault.publish(archived.meta, lines, song.reply(1, 3));
    EXPECT_EQ(codeOf([&] { song.lane.proof(plain.manifest); }), "compressed_integrity");
}

TEST_F(PacketProofTest, ProofChecksNameReceiptAndBinding) {
    const auto archived = song.archive(1, 3);
    EXPECT_EQ(codeOf([&] { song.lane.proof(archived.manifest.substr(1)); }), "manifest_name");
    std::string upper = archived.manifest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest made of digits alone would have no upper-case form, and the next check would then
    // test nothing.
    ASSERT_NE(upper, archived.manifest);
    EXPECT_EQ(codeOf([&] { song.lane.proof(upper); }), "manifest_name");

    // The vault and its files are unchanged; only the lane asking for the proof is bound to
    // another server. An archive therefore proves nothing for a lane with a different binding.
    Lane moved = song.lane;
    moved.binding.set("serverURL", J::string("https://other.example"));
    EXPECT_EQ(codeOf([&] { moved.proof(archived.manifest); }), "proof_binding");

    const std::string receiptName = "receipt-" + archived.manifest + ".json";
    // The added member is null and alters no existing value, but the receipt must match exactly.
    // It stays altered from here on, so the checks that need it whole come earlier.
    song.vault.write(receiptName, with(J::parse(song.vault.read(receiptName)), "note", J::null()).text());
    EXPECT_EQ(codeOf([&] { song.lane.proof(archived.manifest); }), "archive_receipt");
    // A missing receipt is reported with the path code, not as a receipt that differs.
    std::filesystem::remove(song.vault.file(receiptName));
    EXPECT_EQ(codeOf([&] { song.lane.proof(archived.manifest); }), "unsafe_path");
}

}  // namespace
}  // namespace sorvanti
