// Each behaviour profile of a persona, observed from the node's peer task.
#include <functional>

#include <gtest/gtest.h>

#include "accumulator/stump.hpp"
#include "bitcoin/merkle.hpp"
#include "bridge/persona.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "peer_task.hpp"
#include "test_chain.hpp"

namespace tarvenix::bridge {
namespace {

namespace nr = wire::node_request;
namespace pm = wire::peer_message;
using testing::PeerTask;

// Tests read this chain but must not extend it, as it is shared between them; a test that needs
// another tip works on a copy.
std::shared_ptr<const Chain> base_chain() { return testing::test_chain(23, 4, 125); }

// The first height at or after 101 whose block satisfies `wanted`.
std::uint32_t find_height(const std::function<bool(const BlockRecord&)>& wanted) {
    for (const BlockRecord& r : base_chain()->blocks())
        if (r.height > 100 && wanted(r)) return r.height;
    // Records a failure without stopping, and the tip height returned after it keeps the callers'
    // lookups in range.
    ADD_FAILURE() << "no such block in the test chain";
    return base_chain()->height();
}

// Gives the lowest such height, and the same one on each call, so a check may call it again to
// find the block it asked for before.
std::uint32_t proven_height() {
    return find_height([](const BlockRecord& r) { return !r.leaf_data.empty() && !r.proof.hashes.empty(); });
}

// A persona and a peer connected to it, with helpers that send one request and wait for its
// answer. The members are built in order, since the peer needs the persona's port, and destroyed
// in reverse, so the peer goes first.
struct Session {
    Session(const std::shared_ptr<const Chain>& c, const PersonaOptions& options)
        : chain(*c), persona(c, options), peer(testing::direct(persona.port())) {}

    // Only a reference: the chain passed in has to outlive the session.
    const Chain& chain;
    Persona persona;
    PeerTask peer;

    const BlockRecord& at(std::uint32_t h) const { return chain.at(h); }
    std::optional<bitcoin::Block> block(std::uint32_t h) {
        peer.request(nr::GetBlock{{chain.at(h).hash}, false});
        const auto b = peer.wait_for<pm::Block>();
        // Empty means that no block was reported within the time limit, which a check can tell
        // from a block with the wrong contents.
        if (!b) return std::nullopt;
        return b->block;
    }
    std::optional<wire::UtreexoProof> proof(std::uint32_t h) {
        peer.request(nr::GetBlockProof{chain.at(h).hash, {}, {}});
        const auto p = peer.wait_for<pm::UtreexoProofMsg>();
        if (!p) return std::nullopt;
        return p->proof;
    }
    std::optional<Bytes> state(std::uint32_t h) {
        peer.request(nr::GetUtreexoState{chain.at(h).hash, h});
        const auto s = peer.wait_for<pm::UtreexoState>();
        if (!s) return std::nullopt;
        return s->state;
    }
    // Returns once everything asked before was handled: the persona answers in order.
    void sync() {
        // Asking from the tip gives a short answer that still has to pass through the persona's
        // queue. It cannot be used where the persona ignores getheaders.
        peer.request(nr::GetHeaders{{chain.tip().hash}});
        ASSERT_TRUE(peer.wait_for<pm::Headers>());
    }
};

// The default profile with one field set.
template <class T, class V>
std::function<Profile()> with(T Profile::*field, V value) {
    // Returns a function instead of a profile because the table wants one that is called when the
    // test runs.
    return [field, value] {
        Profile p;
        p.*field = value;
        return p;
    };
}

// One row of the profile table: how to set the persona up and what the node must then see.
struct ProfileCase {
    const char* name;
    // A function, so that a profile may depend on the chain, as the one for mutated blocks does
    // when it looks up a height.
    std::function<Profile()> profile;
    std::function<void(Session&)> check;
    // Makes the test run on a copy of the chain with an invalid block at its tip.
    bool invalid_tip = false;
};

// The assertion leaves only this helper; the caller goes on even when it fails.
void expect_ready(Session& s) { ASSERT_TRUE(s.peer.wait_for<pm::PeerReady>()); }

// A request the persona ignores: nothing comes back, while what is asked after it is served.
ProfileCase stall(const char* name, bool Profile::*flag, std::function<void(Session&)> ask,
                  std::function<std::size_t(Session&)> answers) {
    return {name, with(flag, true),
            [ask, answers](Session& s) {
                expect_ready(s);
                ask(s);
                // The usual barrier is a getheaders, which this profile would ignore, so a block
                // is fetched instead to show that the persona got past the ignored request.
                if (s.persona.options().profile.ignore_getheaders) {
                    ASSERT_TRUE(s.block(1));
                } else {
                    s.sync();
                }
                // The count means something only after the barrier: before it, zero could just
                // mean that the answer was still on its way.
                EXPECT_EQ(answers(s), 0u);
            }};
}

const std::vector<ProfileCase>& cases() {
    // Built on first use, as the list is needed while tests are being registered, before main
    // runs, and later by each test.
    static const std::vector<ProfileCase> all = {
        {"no_version",
         with(&Profile::no_version, true),
         [](Session& s) {
             ASSERT_TRUE(s.persona.log().wait_for(Direction::In, "version"));
             // The version has arrived, so the handshake is under way; moving the clock replaces
             // eleven seconds of real waiting.
             s.peer.clock.advance(std::chrono::seconds(11));
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             EXPECT_EQ(s.peer.count_of<pm::PeerReady>(), 0u);
         }},
        {"no_verack",
         with(&Profile::no_verack, true),
         [](Session& s) {
             // Their verack answers our version; ours never comes, so the peer never gets ready.
             ASSERT_TRUE(s.persona.log().wait_for(Direction::In, "verack"));
             // Shorter than the default limit, because here running out of time is the expected
             // result and costs the full wait.
             EXPECT_FALSE(s.peer.wait_for<pm::PeerReady>(std::chrono::milliseconds(200)));
             EXPECT_EQ(s.persona.log().count(Direction::Out, "verack"), 0u);
         }},
        stall(
            "no_headers", &Profile::ignore_getheaders, [](Session& s) { s.peer.request(nr::GetHeaders{{s.at(0).hash}}); },
            [](Session& s) { return s.peer.count_of<pm::Headers>(); }),
        stall(
            "no_blocks", &Profile::ignore_getdata, [](Session& s) { s.peer.request(nr::GetBlock{{s.at(5).hash}, false}); },
            [](Session& s) { return s.peer.count_of<pm::Block>(); }),
        stall(
            "no_proofs", &Profile::ignore_getuproof,
            [](Session& s) { s.peer.request(nr::GetBlockProof{s.at(proven_height()).hash, {}, {}}); },
            [](Session& s) { return s.peer.count_of<pm::UtreexoProofMsg>(); }),
        stall(
            "no_filters", &Profile::ignore_getcfilters,
            [](Session& s) {
                // One flag drops both kinds of request, so both are sent and the answers of either
                // kind are added up.
                s.peer.request(nr::GetUtreexoState{s.at(7).hash, 7});
                s.peer.request(nr::GetFilter{s.at(7).hash, 7});
            },
            [](Session& s) { return s.peer.count_of<pm::UtreexoState>() + s.peer.count_of<pm::BlockFilter>(); }),
        {"no_pong",
         with(&Profile::ignore_ping, true),
         [](Session& s) {
             expect_ready(s);
             s.peer.request(nr::Ping{});
             ASSERT_TRUE(s.persona.log().wait_for(Direction::In, "ping"));
             // Waits until the ping has reached the persona before moving the clock, so it is the
             // missing pong that runs into the time limit.
             s.peer.clock.advance(std::chrono::seconds(31));
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             EXPECT_EQ(s.persona.log().count(Direction::Out, "pong"), 0u);
         }},
        {"slow_answers",
         with(&Profile::delay, std::chrono::milliseconds(150)),
         [](Session& s) {
             expect_ready(s);
             ASSERT_TRUE(s.block(3));
             const auto asked = s.persona.log().wait_for(Direction::In, "getdata");
             const auto answered = s.persona.log().wait_for(Direction::Out, "block");
             ASSERT_TRUE(asked && answered);
             // Both times come from the persona's own log, so the time on the wire is not part of
             // the difference.
             EXPECT_GE(answered->time - asked->time, std::chrono::milliseconds(150));
         }},
        {"disconnect_mid_download",
         with(&Profile::disconnect_after_blocks, 2),
         [](Session& s) {
             expect_ready(s);
             // Four blocks are asked for at once and the persona hangs up after two, which leaves
             // the download half done.
             s.peer.request(nr::GetBlock{{s.at(1).hash, s.at(2).hash, s.at(3).hash, s.at(4).hash}, false});
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             EXPECT_EQ(s.peer.count_of<pm::Block>(), 2u);
         }},
        {"bad_merkle_root",
         with(&Profile::block_lie, BlockLie::BadMerkleRoot),
         [](Session& s) {
             expect_ready(s);
             const auto b = s.block(proven_height());
             ASSERT_TRUE(b);
             // The block hash covers the header alone, so an equal hash shows that the
             // transactions were changed and the header was not.
             EXPECT_EQ(b->hash(), s.at(proven_height()).hash);
             EXPECT_NE(bitcoin::block_merkle_root(*b), b->header.merkle_root);
         }},
        {"mutated_block",
         [] {
             Profile p;
             p.block_lie = BlockLie::Mutated;
             // An odd number is needed because the Merkle tree pairs the last hash with itself.
             // Three transactions a, b, c hash as (ab)(cc), and so do a, b, c, c, so repeating the
             // last one leaves the root unchanged.
             p.lie_height = find_height([](const BlockRecord& r) { return r.block.txdata.size() % 2 == 1 && r.block.txdata.size() > 1; });
             return p;
         },
         [](Session& s) {
             expect_ready(s);
             const std::uint32_t h = *s.persona.options().profile.lie_height;
             const auto b = s.block(h);
             ASSERT_TRUE(b);
             // Same header and merkle root, one transaction twice.
             EXPECT_EQ(b->hash(), s.at(h).hash);
             EXPECT_EQ(bitcoin::block_merkle_root(*b), b->header.merkle_root);
             // One more transaction than the real block, which is the only visible difference, as
             // the hash and root agree.
             ASSERT_EQ(b->txdata.size(), s.at(h).block.txdata.size() + 1);
             EXPECT_EQ(b->txdata.back(), b->txdata[b->txdata.size() - 2]);
             // Other heights are served as they are.
             EXPECT_EQ(s.block(h - 1), s.at(h - 1).block);
         }},
        {"stripped_witness",
         with(&Profile::block_lie, BlockLie::StrippedWitness),
         [](Session& s) {
             expect_ready(s);
             const std::uint32_t h = find_height([](const BlockRecord& r) { return r.block.txdata.size() > 1 && r.block.txdata[0].has_witness(); });
             const auto b = s.block(h);
             ASSERT_TRUE(b);
             EXPECT_EQ(b->hash(), s.at(h).hash);
             for (const auto& tx : b->txdata) EXPECT_FALSE(tx.has_witness());
             // Transaction ids leave the witness out, so the header still fits; only the witness
             // root gives the change away.
             EXPECT_NE(bitcoin::block_witness_merkle_root(*b), bitcoin::block_witness_merkle_root(s.at(h).block));
         }},
        {"invalid_block_valid_pow", [] { return Profile{}; },
         [](Session& s) {
             // The profile is the default one: the persona is honest here and the fault lies in
             // the chain it serves.
             expect_ready(s);
             const auto b = s.block(s.chain.height());
             ASSERT_TRUE(b);
             EXPECT_TRUE(b->header.check_proof_of_work());
             EXPECT_EQ(bitcoin::block_merkle_root(*b), b->header.merkle_root);
             // Proof of work and Merkle root are both valid, so the amount paid by the coinbase is
             // what makes the block invalid.
             EXPECT_GT(b->txdata[0].outputs[0].value,
                       chain::Consensus::block_subsidy(s.chain.height(), s.chain.builder().params().regtest_subsidy));
         },
         true},
        {"tampered_proof_hash",
         with(&Profile::proof_lie, ProofLie::TamperedHash),
         [](Session& s) {
             expect_ready(s);
             const std::uint32_t h = proven_height();
             const auto p = s.proof(h);
             ASSERT_TRUE(p);
             // A block's proof is made against the accumulator before that block, hence the roots
             // and leaf count of h - 1.
             const accumulator::Stump before{s.at(h - 1).roots, s.at(h - 1).leaves};
             // The real proof must pass first, otherwise the failure below could come from a wrong
             // starting state and not from the tampering.
             ASSERT_TRUE(before.verify(s.at(h).proof, s.at(h).deleted));
             EXPECT_FALSE(before.verify(accumulator::Proof{p->targets, p->hashes}, s.at(h).deleted));
         }},
        {"wrong_leaf_amount",
         with(&Profile::proof_lie, ProofLie::WrongLeafAmount),
         [](Session& s) {
             expect_ready(s);
             const std::uint32_t h = proven_height();
             const auto p = s.proof(h);
             ASSERT_TRUE(p);
             ASSERT_FALSE(p->leaf_data.empty());
             EXPECT_EQ(p->leaf_data[0].amount, s.at(h).leaf_data[0].amount + 1);
             // The targets are unchanged, so the lie is in the leaf data and not in which leaves
             // are spent.
             EXPECT_EQ(p->targets, s.at(h).proof.targets);
         }},
        {"missing_leaf_data",
         with(&Profile::proof_lie, ProofLie::MissingLeafData),
         [](Session& s) {
             expect_ready(s);
             const auto p = s.proof(proven_height());
             ASSERT_TRUE(p);
             // Each target needs its own leaf data, and here exactly one entry is missing.
             EXPECT_EQ(p->leaf_data.size() + 1, p->targets.size());
         }},
        {"unrequested_messages",
         with(&Profile::unrequested, true),
         [](Session& s) {
             expect_ready(s);
             // Nothing was requested in this session, so whatever arrives was sent by the persona
             // on its own.
             const auto b = s.peer.wait_for<pm::Block>();
             const auto p = s.peer.wait_for<pm::UtreexoProofMsg>();
             const auto st = s.peer.wait_for<pm::UtreexoState>();
             ASSERT_TRUE(b && p && st);
             EXPECT_EQ(b->block.hash(), s.chain.tip().hash);
             EXPECT_EQ(p->proof.block_hash, s.chain.tip().hash);
         }},
        {"wrong_accumulator_state",
         with(&Profile::state_lie, StateLie::WrongRoot),
         [](Session& s) {
             expect_ready(s);
             const auto st = s.state(110);
             ASSERT_TRUE(st);
             // The size is right for the real number of roots, so the lie can be found only by
             // looking at the contents.
             ASSERT_EQ(st->size(), 8u + 32 * s.at(110).roots.size());
             const auto& first = s.at(110).roots[0];
             // The roots start after the eight bytes of leaf count.
             EXPECT_FALSE(std::equal(first.bytes().begin(), first.bytes().end(), st->begin() + 8));
         }},
        {"malformed_accumulator_state",
         with(&Profile::state_lie, StateLie::Malformed),
         [](Session& s) {
             expect_ready(s);
             const auto st = s.state(110);
             ASSERT_TRUE(st);
             // What follows the leaf count is not a whole number of 32-byte roots, so it cannot be
             // split into roots at all.
             EXPECT_NE((st->size() - 8) % 32, 0u);
         }},
        {"inv_flood",
         with(&Profile::flood, Flood::Inv),
         [](Session& s) {
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             // Exactly this many announcements are reported before the connection is dropped.
             EXPECT_EQ(s.peer.count_of<pm::NewBlock>(), 499u);
         }},
        {"addrv2_flood",
         with(&Profile::flood, Flood::AddrV2),
         [](Session& s) {
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             // The peer is cut off without a single address having been passed on.
             EXPECT_EQ(s.peer.count_of<pm::Addr>(), 0u);
         }},
        {"cfheaders_flood",
         with(&Profile::flood, Flood::CFHeaders),
         [](Session& s) {
             expect_ready(s);
             // This flood is set off by a request, unlike the two above, which need none.
             s.peer.request(nr::GetFilterHeaders{s.at(20).hash, 10});
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>());
             EXPECT_EQ(s.peer.count_of<pm::FilterHeaders>(), 0u);
         }},
        {"malformed_flood",
         with(&Profile::flood, Flood::Malformed),
         [](Session& s) {
             expect_ready(s);
             const auto st = s.peer.wait_for<pm::UtreexoState>();
             const auto fh = s.peer.wait_for<pm::FilterHeaders>();
             ASSERT_TRUE(st && fh);
             EXPECT_NE((st->state.size() - 8) % 32, 0u);
             // The filter headers still name the real tip, so the stop hash does not give this
             // message away.
             EXPECT_EQ(fh->headers.stop_hash, s.chain.tip().hash);
         }},
        {"message_flood",
         with(&Profile::flood, Flood::Messages),
         [](Session& s) {
             expect_ready(s);
             // One whole second passes as the peer task counts, and its clock then stands
             // still, so that the flood goes beyond 10,000 messages within that second however
             // fast this machine handles them.
             s.peer.clock.freeze();
             s.peer.clock.advance(std::chrono::seconds(1));
             // The longer limit is for slow machines, which need time to work through so many
             // messages.
             EXPECT_TRUE(s.peer.wait_for<pm::Disconnected>(std::chrono::seconds(30)));
         }},
    };
    return all;
}

// The parameter is an index into cases(), so the functions in a row need not be copied or printed
// by the test framework.
class BridgeProfile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BridgeProfile, ObservedByThePeerTask) {
    const ProfileCase& c = cases()[GetParam()];
    std::shared_ptr<const Chain> chain = base_chain();
    if (c.invalid_tip) {
        // The shared chain is const and used by the other tests, so the invalid block is added to
        // a copy.
        auto invalid = std::make_shared<Chain>(*chain);
        invalid->extend_invalid();
        chain = invalid;
    }
    PersonaOptions options;
    options.name = c.name;
    options.profile = c.profile();
    // The chain pointer is declared before the session and so outlives the reference the session
    // keeps.
    Session s(chain, options);
    c.check(s);
}

// The range follows the size of the table, so a row added there becomes a test without a change
// here.
INSTANTIATE_TEST_SUITE_P(Profiles, BridgeProfile, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// Latency on a test clock: the handshake's answer leaves only once the clock has moved on by
// the latency since the version came in, however long that takes in real time.
TEST(BridgeLatency, AnswersWaitForTheTestClock) {
    rt::Clock clock;
    clock.freeze();
    PersonaOptions options;
    options.profile.latency = std::chrono::milliseconds(40);
    // The persona gets a pointer, so the clock has to outlive the session; it is declared first
    // for that reason. The peer keeps its own separate clock.
    options.profile.latency_clock = &clock;
    Session s(base_chain(), options);
    // The latency counts from the version's arrival, so the clock must not move before this has
    // been logged.
    ASSERT_TRUE(s.persona.log().wait_for(Direction::In, "version"));
    // One millisecond short of the 40 that are needed, so the answer must still be held back.
    clock.advance(std::chrono::milliseconds(39));
    // Taken between the two steps: an answer that left at 39 ms would carry an earlier time and
    // fail the comparison at the end.
    const auto short_of_it = std::chrono::steady_clock::now();
    clock.advance(std::chrono::milliseconds(1));
    expect_ready(s);
    const auto answered = s.persona.log().wait_for(Direction::Out, "version");
    ASSERT_TRUE(answered);
    EXPECT_GE(answered->time, short_of_it);
}

}  // namespace
}  // namespace tarvenix::bridge
