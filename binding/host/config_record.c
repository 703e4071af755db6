/*
 * Serializes a HostConfig into one growing byte string and hands it to the library as a buffer.
 * The writers all end in record_u8, which owns growth and failure, so a caller can write a whole
 * record and check `failed` once at the end. A RecordBytes must start zeroed and is given back
 * with record_release.
 */
#include "config_record.h"

#include <stdlib.h>
#include <string.h>

/* Capacity goes 256, 512, 1024 and so on. Once `failed` is set, later bytes are dropped. */
void record_u8(RecordBytes* out, uint8_t byte) {
    if (out->failed) return;
    if (out->len == out->cap) {
        size_t cap = out->cap ? out->cap * 2 : 256;
        /* Kept apart from out->data because a failed realloc leaves the old block allocated, and
           record_release still has to free it. */
        uint8_t* grown = realloc(out->data, cap);
        if (!grown) {
            out->failed = 1;
            return;
        }
        out->data = grown;
        out->cap = cap;
    }
    out->data[out->len++] = byte;
}

void record_i32(RecordBytes* out, int32_t value) {
    /* Shifting the unsigned form is well defined for negatives: -1 gives ff ff ff ff. */
    uint32_t u = (uint32_t)value;
    for (int shift = 24; shift >= 0; shift -= 8) record_u8(out, (uint8_t)(u >> shift));
}

void record_string(RecordBytes* out, const char* text) {
    size_t len = strlen(text);
    /* The length prefix is signed 32-bit, so a longer text fails before any byte is written. */
    if (len > INT32_MAX) {
        out->failed = 1;
        return;
    }
    record_i32(out, (int32_t)len);
    for (size_t i = 0; i < len; ++i) record_u8(out, (uint8_t)text[i]);
}

static void record_bool(RecordBytes* out, int value) { record_u8(out, value ? 1 : 0); }

static void record_opt_string(RecordBytes* out, const char* text) {
    /* NULL becomes a single 0, while an empty text becomes 1 and a zero length. */
    record_u8(out, text ? 1 : 0);
    if (text) record_string(out, text);
}

/* Fields carry no names or tags of their own, so the order of these calls is the format. datadir
   must not be NULL. */
void record_write_config(RecordBytes* out, const HostConfig* c) {
    enum { ASSUME_VALID_HARDCODED = 2 };
    record_string(out, c->datadir);
    record_i32(out, c->network);
    record_bool(out, c->disable_dns_seeds);
    record_i32(out, ASSUME_VALID_HARDCODED);
    record_u8(out, 0); /* wallet_xpub */
    record_u8(out, 0); /* wallet_descriptor */
    record_u8(out, 0); /* config_file */
    record_opt_string(out, c->proxy);
    record_bool(out, c->cfilters);
    record_u8(out, 0); /* filters_start_height */
    record_u8(out, 0); /* zmq_address */
    /* The count precedes the elements and must not exceed HOST_MAX_CONNECT. */
    record_i32(out, (int32_t)c->connect_count);
    for (size_t i = 0; i < c->connect_count; ++i) record_string(out, c->connect[i]);
    record_opt_string(out, c->json_rpc_address);
    record_bool(out, 0); /* log_to_stdout */
    record_bool(out, 0); /* log_to_file */
    record_bool(out, 0); /* assume_utreexo */
    record_bool(out, 0); /* debug */
    record_string(out, ""); /* user_agent */
    record_u8(out, 0); /* assumeutreexo_value */
    record_opt_string(out, c->electrum_address);
    record_bool(out, c->enable_electrum_tls);
    record_opt_string(out, c->electrum_address_tls);
    record_u8(out, 0); /* tls_key_path */
    record_u8(out, 0); /* tls_cert_path */
    record_bool(out, c->generate_cert);
    record_bool(out, 0); /* allow_v1_fallback */
    record_bool(out, c->backfill);
}

void record_release(RecordBytes* out) {
    free(out->data);
    /* Zeroing allows reuse and makes a second release harmless. */
    memset(out, 0, sizeof *out);
}

TarvenixdByteBuffer record_to_buffer(const RecordBytes* bytes) {
    TarvenixdCallStatus status = {0};
    TarvenixdHostBytes host = {(int32_t)bytes->len, bytes->data};
    return ffi_tarvenixd_ffi_buffer_from_bytes(host, &status);
}

int32_t network_from_name(const char* name) {
    static const struct {
        const char* name;
        int32_t number;
    } kNames[] = {{"bitcoin", NET_BITCOIN}, {"signet", NET_SIGNET}, {"testnet", NET_TESTNET},
                  {"regtest", NET_REGTEST}, {"testnet4", NET_TESTNET4}};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
        if (strcmp(name, kNames[i].name) == 0) return kNames[i].number;
    /* No member has number 0, so it cannot be mistaken for a network. */
    return 0;
}
