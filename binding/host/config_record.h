/* The Config record in the library's byte form, written by the host: big-endian integers,
 * strings and lists with a signed 32-bit length, an option tag byte before optional values. */
#ifndef TARVENIXD_HOST_CONFIG_RECORD_H
#define TARVENIXD_HOST_CONFIG_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "tarvenixd.h"

/* Member numbers of the record's Network enum. */
enum { NET_BITCOIN = 1, NET_SIGNET = 2, NET_TESTNET = 3, NET_REGTEST = 4, NET_TESTNET4 = 5 };

#define HOST_MAX_CONNECT 16

/* The options a host sets; every other field is written at its default. NULL means absent. */
typedef struct HostConfig {
    const char* datadir;
    int32_t network;
    const char* connect[HOST_MAX_CONNECT];
    size_t connect_count;
    const char* proxy;
    int cfilters;
    int backfill;
    int disable_dns_seeds;
    const char* json_rpc_address;
    const char* electrum_address;
    int enable_electrum_tls;
    const char* electrum_address_tls;
    int generate_cert;
} HostConfig;

/* A growing byte string; `failed` is set when memory ran out. */
typedef struct RecordBytes {
    uint8_t* data;
    size_t len;
    size_t cap;
    int failed;
} RecordBytes;

void record_u8(RecordBytes* out, uint8_t byte);
void record_i32(RecordBytes* out, int32_t value);
void record_string(RecordBytes* out, const char* text);
void record_write_config(RecordBytes* out, const HostConfig* config);
void record_release(RecordBytes* out);

/* The bytes in a library buffer, for the record constructor. */
TarvenixdByteBuffer record_to_buffer(const RecordBytes* bytes);

/* A network name ("bitcoin", "signet", "testnet", "regtest", "testnet4"); 0 when unknown. */
int32_t network_from_name(const char* name);

#endif
