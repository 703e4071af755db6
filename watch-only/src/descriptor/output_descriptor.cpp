#include "watch_only/descriptor/output_descriptor.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>

#include "bitcoin/address.hpp"
#include "bitcoin/base58.hpp"
#include "bitcoin/descriptor_checksum.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/standard.hpp"

namespace tarvenix::watch_only::descriptor {
namespace {

using bitcoin::ExtendedPubKey;
using bitcoin::Script;

constexpr std::size_t kMaxScriptElementSize = 520;        // a P2SH redeem script
constexpr std::size_t kMaxStandardP2wshScriptSize = 3600;  // a P2WSH witness script
constexpr std::size_t kMaxBareMultisigKeys = 3;
constexpr std::size_t kMaxTapTreeDepth = 128;

enum class Context : std::uint8_t { Top, Sh, Wsh, Tap };

using ParseResult = Result<Node, std::string>;

bool is_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

// One path step: decimal below 2^31, hardened with a final h or '.
std::optional<std::uint32_t> parse_step(std::string_view s) {
    bool hardened = false;
    if (!s.empty() && (s.back() == 'h' || s.back() == '\'')) {
        hardened = true;
        s.remove_suffix(1);
    }
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v >= bitcoin::kHardened) return std::nullopt;
    return static_cast<std::uint32_t>(v) | (hardened ? bitcoin::kHardened : 0);
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool is_private_wif(std::string_view text) {
    auto payload = bitcoin::base58check_decode(text, 34);
    return payload && (payload->size() == 33 || payload->size() == 34) && ((*payload)[0] == 0x80 || (*payload)[0] == 0xef);
}

bool valid_point(ByteSpan key) {
    secp256k1_pubkey point;
    return secp256k1_ec_pubkey_parse(bitcoin::secp_context(), &point, key.data(), key.size()) == 1;
}

bool valid_xonly(ByteSpan key) {
    secp256k1_xonly_pubkey point;
    return key.size() == 32 && secp256k1_xonly_pubkey_parse(bitcoin::secp_context(), &point, key.data()) == 1;
}

// The steps after the key: fixed steps, at most one multipath step, a final wildcard.
Result<void, std::string> parse_key_path(std::span<const std::string_view> steps, Key& key) {
    key.paths.assign(1, {});
    bool multipath = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string_view step = steps[i];
        const bool last = i + 1 == steps.size();
        if (step == "*" || step == "*h" || step == "*'") {
            if (!last) return fail(std::string("a wildcard must be the last step of a key path"));
            key.wildcard = step == "*" ? Wildcard::Unhardened : Wildcard::Hardened;
            continue;
        }
        if (!step.empty() && (step.front() == '<' || step.back() == '>')) {
            if (step.size() < 2 || step.front() != '<' || step.back() != '>')
                return fail(std::string("a multipath step must be enclosed in < and >"));
            if (multipath) return fail(std::string("a key may have only one multipath step"));
            multipath = true;
            std::vector<std::uint32_t> alternatives;
            for (const auto item : split_on(step.substr(1, step.size() - 2), ';')) {
                auto v = parse_step(item);
                if (!v) return fail(std::string("invalid index in a multipath step"));
                if (std::find(alternatives.begin(), alternatives.end(), *v) != alternatives.end())
                    return fail(std::string("repeated index in a multipath step"));
                alternatives.push_back(*v);
            }
            if (alternatives.size() < 2) return fail(std::string("a multipath step needs at least two indexes"));
            std::vector<std::vector<std::uint32_t>> paths;
            for (const auto alt : alternatives) {
                auto p = key.paths.front();
                p.push_back(alt);
                paths.push_back(std::move(p));
            }
            key.paths = std::move(paths);
            continue;
        }
        auto v = parse_step(step);
        if (!v) return fail(std::string("invalid key path step"));
        for (auto& p : key.paths) p.push_back(*v);
    }
    return {};
}

Result<Key, std::string> parse_key(std::string_view text, Context ctx, bool allow_uncompressed) {
    if (text.empty()) return fail(std::string("missing key"));
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail(std::string("key origin without closing ]"));
        const auto origin = split_on(text.substr(1, close - 1), '/');
        if (origin[0].size() != 8 || !is_hex(origin[0]))
            return fail(std::string("a key origin fingerprint must be 8 hexadecimal digits"));
        for (std::size_t i = 1; i < origin.size(); ++i)
            if (!parse_step(origin[i])) return fail(std::string("invalid step in key origin"));
        text.remove_prefix(close + 1);
        if (text.empty()) return fail(std::string("key origin without a key"));
    }
    if (text.find_first_of("[]") != std::string_view::npos) return fail(std::string("misplaced key origin"));
    const auto parts = split_on(text, '/');
    const std::string_view body = parts[0];
    Key key;
    if (is_hex(body)) {
        if (parts.size() > 1) return fail(std::string("a plain public key cannot have a key path"));
        auto decoded = from_hex(body);
        if (!decoded) return fail(std::string("invalid public key"));
        Bytes bytes = std::move(*decoded);
        if (ctx == Context::Tap && bytes.size() == 32) {
            if (!valid_xonly(bytes)) return fail(std::string("invalid x-only public key"));
        } else if (bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03)) {
            if (!valid_point(bytes)) return fail(std::string("invalid public key"));
        } else if (bytes.size() == 65 && bytes[0] == 0x04) {
            if (!valid_point(bytes)) return fail(std::string("invalid public key"));
            if (!allow_uncompressed) return fail(std::string("uncompressed keys are not allowed here"));
        } else {
            return fail(std::string("invalid public key"));
        }
        key.public_key = std::move(bytes);
        key.paths.assign(1, {});
        return key;
    }
    if (is_private_wif(body)) return fail(std::string("private keys are not supported; use the public key"));
    auto xpub = ExtendedPubKey::parse(body);
    if (!xpub) return fail(std::string("invalid extended key: ") + bitcoin::to_string(xpub.error()));
    if (xpub->version != 0x0488b21e && xpub->version != 0x043587cf)
        return fail(std::string("an extended key in a descriptor must be an xpub or tpub"));
    key.xpub = *xpub;
    TVX_TRY_VOID(parse_key_path(std::span(parts).subspan(1), key));
    return key;
}

std::size_t key_size(const Key& k) { return k.xpub ? 33 : k.public_key.size(); }

// A recursive-descent reader of one descriptor text.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    ParseResult script(Context ctx, std::size_t depth = 0) {
        const std::string name = identifier();
        if (!eat('(')) return fail(name.empty() ? std::string("expected a script expression") : "expected ( after " + name);
        TVX_TRY(node, fragment(name, ctx, depth));
        if (!eat(')')) return fail("expected ) to close " + name + "()");
        return node;
    }

    bool at_end() const { return pos_ == s_.size(); }
    std::size_t path_count() const { return path_count_; }

private:
    ParseResult fragment(const std::string& name, Context ctx, std::size_t depth) {
        Node node;
        if (name == "pk" || name == "pkh") {
            node.fragment = name == "pk" ? Fragment::Pk : Fragment::Pkh;
            TVX_TRY(k, key(ctx, ctx == Context::Top || ctx == Context::Sh));
            node.keys.push_back(std::move(k));
        } else if (name == "wpkh") {
            if (ctx != Context::Top && ctx != Context::Sh) return fail(std::string("wpkh() is allowed only at the top or in sh()"));
            node.fragment = Fragment::Wpkh;
            TVX_TRY(k, key(ctx, false));
            node.keys.push_back(std::move(k));
        } else if (name == "sh" || name == "wsh") {
            const bool sh = name == "sh";
            if (sh && ctx != Context::Top) return fail(std::string("sh() is allowed only at the top"));
            if (!sh && ctx != Context::Top && ctx != Context::Sh)
                return fail(std::string("wsh() is allowed only at the top or in sh()"));
            node.fragment = sh ? Fragment::Sh : Fragment::Wsh;
            TVX_TRY(inner, script(sh ? Context::Sh : Context::Wsh));
            if (inner.fragment == Fragment::Addr || inner.fragment == Fragment::Raw || inner.fragment == Fragment::Tr)
                return fail(name + "() cannot hold addr(), raw() or tr()");
            node.inner.push_back(std::move(inner));
        } else if (name == "multi" || name == "sortedmulti") {
            if (ctx == Context::Tap) return fail(name + "() is not allowed in a taproot tree");
            node.fragment = name == "multi" ? Fragment::Multi : Fragment::SortedMulti;
            TVX_TRY_VOID(multisig(node, ctx));
        } else if (name == "addr" || name == "raw") {
            if (ctx != Context::Top) return fail(name + "() is allowed only at the top");
            const std::string_view arg = until_close();
            if (name == "addr") {
                node.fragment = Fragment::Addr;
                auto script = bitcoin::decode_address_any_network(arg);
                if (!script) return fail(std::string("invalid address: ") + bitcoin::to_string(script.error()));
                node.script = std::move(*script);
            } else {
                node.fragment = Fragment::Raw;
                auto bytes = from_hex(arg);
                if (!bytes) return fail(std::string("raw() needs a hexadecimal script"));
                node.script = Script(std::move(*bytes));
            }
        } else if (name == "tr") {
            if (ctx != Context::Top) return fail(std::string("tr() is allowed only at the top"));
            node.fragment = Fragment::Tr;
            TVX_TRY(k, key(Context::Tap, false));
            node.keys.push_back(std::move(k));
            if (eat(',')) {
                TVX_TRY(t, tree(depth));
                node.tree.push_back(std::move(t));
            }
        } else if (name == "combo") {
            return fail(std::string("combo() is not supported: it gives several scripts per index"));
        } else {
            return fail(name.empty() ? std::string("expected a script expression") : "unknown script expression " + name + "()");
        }
        return node;
    }

    Result<TapTree, std::string> tree(std::size_t depth) {
        if (depth > kMaxTapTreeDepth) return fail(std::string("taproot tree too deep"));
        TapTree t;
        if (eat('{')) {
            TVX_TRY(left, tree(depth + 1));
            if (!eat(',')) return fail(std::string("expected , between the branches of a taproot tree"));
            TVX_TRY(right, tree(depth + 1));
            if (!eat('}')) return fail(std::string("expected } to close a taproot branch"));
            t.branches.push_back(std::move(left));
            t.branches.push_back(std::move(right));
            return t;
        }
        TVX_TRY(leaf, script(Context::Tap, depth));
        if (leaf.fragment != Fragment::Pk && leaf.fragment != Fragment::Pkh)
            return fail(std::string("a taproot leaf must be pk() or pkh()"));
        t.leaf.push_back(std::move(leaf));
        return t;
    }

    Result<void, std::string> multisig(Node& node, Context ctx) {
        const std::string_view threshold = token();
        if (threshold.empty() || threshold.size() > 2 || !std::all_of(threshold.begin(), threshold.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return fail(std::string("invalid multisig threshold"));
        node.threshold = std::stoi(std::string(threshold));
        while (eat(',')) {
            TVX_TRY(k, key(ctx, ctx != Context::Wsh));
            node.keys.push_back(std::move(k));
        }
        const std::size_t n = node.keys.size();
        if (n == 0 || n > bitcoin::kMaxMultisigKeys) return fail(std::string("a multisig needs 1 to 20 keys"));
        if (node.threshold < 1 || static_cast<std::size_t>(node.threshold) > n)
            return fail(std::string("a multisig threshold must be between 1 and the number of keys"));
        if (ctx == Context::Top && n > kMaxBareMultisigKeys)
            return fail(std::string("a bare multisig may have at most 3 keys"));
        std::size_t size = 3;
        for (const auto& k : node.keys) size += 1 + key_size(k);
        if (ctx == Context::Sh && size > kMaxScriptElementSize) return fail(std::string("P2SH script is too large"));
        if (ctx == Context::Wsh && size > kMaxStandardP2wshScriptSize) return fail(std::string("P2WSH script is too large"));
        return {};
    }

    Result<Key, std::string> key(Context ctx, bool allow_uncompressed) {
        TVX_TRY(k, parse_key(token(), ctx, allow_uncompressed));
        if (k.paths.size() > 1) {
            if (path_count_ > 1 && path_count_ != k.paths.size())
                return fail(std::string("multipath steps of different lengths"));
            path_count_ = k.paths.size();
        }
        return k;
    }

    std::string identifier() {
        std::string out;
        while (pos_ < s_.size() && ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || s_[pos_] == '_')) out += s_[pos_++];
        return out;
    }
    // Up to the next , ) or }.
    std::string_view token() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ')' && s_[pos_] != '}') ++pos_;
        return s_.substr(start, pos_ - start);
    }
    std::string_view until_close() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ')') ++pos_;
        return s_.substr(start, pos_ - start);
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t path_count_ = 1;
};

template <class F>
void for_each_key(const Node& n, F&& f) {
    for (const auto& k : n.keys) f(k);
    for (const auto& i : n.inner) for_each_key(i, f);
    std::vector<const TapTree*> stack;
    for (const auto& t : n.tree) stack.push_back(&t);
    while (!stack.empty()) {
        const TapTree* t = stack.back();
        stack.pop_back();
        for (const auto& leaf : t->leaf) for_each_key(leaf, f);
        for (auto it = t->branches.rbegin(); it != t->branches.rend(); ++it) stack.push_back(&*it);
    }
}

template <class F>
void for_each_key_mut(Node& n, F&& f) {
    for (auto& k : n.keys) f(k);
    for (auto& i : n.inner) for_each_key_mut(i, f);
    std::vector<TapTree*> stack;
    for (auto& t : n.tree) stack.push_back(&t);
    while (!stack.empty()) {
        TapTree* t = stack.back();
        stack.pop_back();
        for (auto& leaf : t->leaf) for_each_key_mut(leaf, f);
        for (auto& b : t->branches) stack.push_back(&b);
    }
}

// Builds the scripts of a node from the derived keys, taken in for_each_key order.
class ScriptBuilder {
public:
    explicit ScriptBuilder(const std::vector<Bytes>& keys) : keys_(keys) {}

    Result<Script, std::string> build(const Node& n, Context ctx) {
        switch (n.fragment) {
            case Fragment::Pk: {
                const Bytes& k = next_key();
                if (ctx == Context::Tap) return Script().push(xonly(k)).op(bitcoin::OP_CHECKSIG);
                auto s = bitcoin::pay_to_pubkey(k);
                if (!s) return fail(std::string(bitcoin::to_string(s.error())));
                return std::move(*s);
            }
            case Fragment::Pkh: {
                const Bytes& k = next_key();
                return bitcoin::pay_to_pubkey_hash(ctx == Context::Tap ? bitcoin::hash160(xonly(k)) : bitcoin::hash160(k));
            }
            case Fragment::Wpkh: return bitcoin::pay_to_witness_pubkey_hash(bitcoin::hash160(next_key()));
            case Fragment::Sh: {
                TVX_TRY(inner, build(n.inner[0], Context::Sh));
                return bitcoin::pay_to_script_hash(bitcoin::hash160(inner.span()));
            }
            case Fragment::Wsh: {
                TVX_TRY(inner, build(n.inner[0], Context::Wsh));
                return bitcoin::pay_to_witness_script_hash(bitcoin::sha256(inner.span()));
            }
            case Fragment::Multi:
            case Fragment::SortedMulti: {
                std::vector<Bytes> keys;
                for (std::size_t i = 0; i < n.keys.size(); ++i) keys.push_back(next_key());
                if (n.fragment == Fragment::SortedMulti) std::sort(keys.begin(), keys.end());
                std::vector<ByteSpan> spans(keys.begin(), keys.end());
                auto s = bitcoin::multisig(n.threshold, spans);
                if (!s) return fail(std::string(bitcoin::to_string(s.error())));
                return std::move(*s);
            }
            case Fragment::Addr:
            case Fragment::Raw: return n.script;
            case Fragment::Tr: return taproot(n);
        }
        return fail(std::string("unknown fragment"));
    }

private:
    const Bytes& next_key() { return keys_[next_++]; }

    static ByteSpan xonly(const Bytes& k) { return k.size() == 33 ? ByteSpan(k).subspan(1) : ByteSpan(k); }

    Result<bitcoin::Digest32, std::string> tree_hash(const TapTree& t) {
        if (!t.leaf.empty()) {
            TVX_TRY(script, build(t.leaf[0], Context::Tap));
            Bytes data{0xc0};
            bitcoin::ByteWriter w(data);
            w.var_bytes(script.span());
            return bitcoin::tagged_hash("TapLeaf", data);
        }
        TVX_TRY(a, tree_hash(t.branches[0]));
        TVX_TRY(b, tree_hash(t.branches[1]));
        if (b < a) std::swap(a, b);
        Bytes data(a.begin(), a.end());
        data.insert(data.end(), b.begin(), b.end());
        return bitcoin::tagged_hash("TapBranch", data);
    }

    Result<Script, std::string> taproot(const Node& n) {
        const Bytes& k = next_key();
        const ByteSpan internal = xonly(k);
        Bytes data(internal.begin(), internal.end());
        if (!n.tree.empty()) {
            TVX_TRY(root, tree_hash(n.tree[0]));
            data.insert(data.end(), root.begin(), root.end());
        }
        const auto tweak = bitcoin::tagged_hash("TapTweak", data);
        const secp256k1_context* ctx = bitcoin::secp_context();
        secp256k1_xonly_pubkey point;
        secp256k1_pubkey tweaked;
        bitcoin::Digest32 output{};
        if (!secp256k1_xonly_pubkey_parse(ctx, &point, internal.data()) ||
            !secp256k1_xonly_pubkey_tweak_add(ctx, &tweaked, &point, tweak.data()) ||
            !secp256k1_xonly_pubkey_from_pubkey(ctx, &point, nullptr, &tweaked) ||
            !secp256k1_xonly_pubkey_serialize(ctx, output.data(), &point))
            return fail(std::string("the taproot tweak gives no valid key"));
        return bitcoin::pay_to_taproot(output);
    }

    const std::vector<Bytes>& keys_;
    std::size_t next_ = 0;
};

// The key that an extended key's fixed steps lead to, before any wildcard.
struct DerivedBase {
    const Key* key;
    std::optional<ExtendedPubKey> base;
};

}  // namespace

Result<Descriptor, std::string> Descriptor::parse(std::string_view text) {
    const auto hash = text.find('#');
    const std::string_view body = text.substr(0, hash);
    auto checksum = bitcoin::descriptor_checksum(body);
    if (!checksum) return fail(std::string("invalid character in descriptor"));
    if (hash != std::string_view::npos) {
        const std::string_view given = text.substr(hash + 1);
        if (given.size() != 8) return fail(std::string("a descriptor checksum must be 8 characters"));
        if (given != *checksum) return fail(std::string("descriptor checksum mismatch"));
    }
    Parser parser(body);
    TVX_TRY(root, parser.script(Context::Top));
    if (!parser.at_end()) return fail(std::string("unexpected text after the descriptor"));
    Descriptor d;
    d.root_ = std::move(root);
    d.path_count_ = parser.path_count();
    return d;
}

bool Descriptor::is_ranged() const {
    bool ranged = false;
    for_each_key(root_, [&](const Key& k) { ranged = ranged || k.wildcard != Wildcard::None; });
    return ranged;
}

std::vector<Descriptor> Descriptor::split() const {
    std::vector<Descriptor> out;
    for (std::size_t i = 0; i < path_count_; ++i) {
        Descriptor d = *this;
        d.path_count_ = 1;
        for_each_key_mut(d.root_, [&](Key& k) {
            if (k.paths.size() > 1) k.paths = {k.paths[i]};
        });
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<Script>, std::string> Descriptor::scripts(std::uint32_t first, std::uint32_t count) const {
    if (path_count_ != 1) return fail(std::string("a multipath descriptor must be split first"));
    std::vector<DerivedBase> bases;
    for_each_key(root_, [&](const Key& k) { bases.push_back({&k, std::nullopt}); });
    for (auto& b : bases) {
        if (!b.key->xpub) continue;
        bitcoin::DerivationPath path{b.key->paths.front()};
        auto derived = b.key->xpub->derive(path);
        if (!derived) return fail(std::string(bitcoin::to_string(derived.error())));
        b.base = std::move(*derived);
    }
    const bool ranged = is_ranged();
    const std::uint32_t n = ranged ? count : std::min<std::uint32_t>(count, 1);
    std::vector<Script> out;
    out.reserve(std::min<std::uint32_t>(n, 1u << 16));  // the count may come from a client
    std::vector<Bytes> keys(bases.size());
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t index = first + j;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            const Key& k = *bases[i].key;
            if (!k.xpub) {
                keys[i] = k.public_key;
                continue;
            }
            const ExtendedPubKey& base = *bases[i].base;
            if (k.wildcard == Wildcard::None) {
                keys[i].assign(base.public_key.begin(), base.public_key.end());
                continue;
            }
            // A hardened wildcard or an index from 2^31 up needs the private key.
            const std::uint32_t child = k.wildcard == Wildcard::Hardened ? (index | bitcoin::kHardened) : index;
            auto derived = base.derive_child(child);
            if (!derived) return fail(std::string(bitcoin::to_string(derived.error())));
            keys[i].assign(derived->public_key.begin(), derived->public_key.end());
        }
        ScriptBuilder builder(keys);
        TVX_TRY(script, builder.build(root_, Context::Top));
        out.push_back(std::move(script));
    }
    return out;
}

}  // namespace tarvenix::watch_only::descriptor
