/* The node library's exported interface: one reference-counted node object, its byte buffers
 * and the call-status record. Records cross as bytes in the library's serialized form; the
 * description records (META_...) describe them for binding generators.
 *
 * Call order: a constructor, start, later stop, and finally free. start and stop consume the
 * handle they are given: clone it first to keep using it. Every function that takes a
 * TarvenixdCallStatus reports a failure there (code 1: error_buf holds a serialized
 * TarvenixFfiError; code 2: error_buf holds UTF-8 text) and leaves it untouched on success; the
 * host returns error_buf to ffi_tarvenixd_ffi_buffer_free. */
#ifndef TARVENIXD_H
#define TARVENIXD_H

#include <stdint.h>

#ifdef __cplusplus
#define TARVENIXD_NOEXCEPT noexcept
extern "C" {
#else
#define TARVENIXD_NOEXCEPT
#endif

typedef struct TarvenixdByteBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} TarvenixdByteBuffer;

typedef struct TarvenixdHostBytes {
    int32_t len;
    const uint8_t* data;
} TarvenixdHostBytes;

typedef struct TarvenixdCallStatus {
    int8_t code;
    TarvenixdByteBuffer error_buf;
} TarvenixdCallStatus;

enum { TARVENIXD_CALL_SUCCESS = 0, TARVENIXD_CALL_ERROR = 1, TARVENIXD_CALL_UNEXPECTED_ERROR = 2 };

/* The node object with the default configuration: Bitcoin, data directory HOME/.tarvenix. */
void* tarvenixd_ffi_fn_constructor_tarvenixd_new(TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
/* The node object from a serialized Config record (consumed); null when it does not read. */
void* tarvenixd_ffi_fn_constructor_tarvenixd_from_config(TarvenixdByteBuffer config, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
/* Runs the start-up, blocking the caller; the node keeps running afterwards. */
void tarvenixd_ffi_fn_method_tarvenixd_start(void* ptr, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
/* Raises the kill signal and returns at once. */
void tarvenixd_ffi_fn_method_tarvenixd_stop(void* ptr, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
void* tarvenixd_ffi_fn_clone_tarvenixd(void* ptr, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
/* The last reference waits (at most 30 s) for a stopped node to finish its shut-down, then
 * ends every task and closes the stores. */
void tarvenixd_ffi_fn_free_tarvenixd(void* ptr, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;

uint16_t tarvenixd_ffi_checksum_constructor_tarvenixd_from_config(void) TARVENIXD_NOEXCEPT;
uint16_t tarvenixd_ffi_checksum_constructor_tarvenixd_new(void) TARVENIXD_NOEXCEPT;
uint16_t tarvenixd_ffi_checksum_method_tarvenixd_start(void) TARVENIXD_NOEXCEPT;
uint16_t tarvenixd_ffi_checksum_method_tarvenixd_stop(void) TARVENIXD_NOEXCEPT;
uint32_t ffi_tarvenixd_ffi_contract_version(void) TARVENIXD_NOEXCEPT;

TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_alloc(uint64_t size, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_from_bytes(TarvenixdHostBytes bytes, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
void ffi_tarvenixd_ffi_buffer_free(TarvenixdByteBuffer buffer, TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;
TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_reserve(TarvenixdByteBuffer buffer, uint64_t additional,
                                                     TarvenixdCallStatus* status) TARVENIXD_NOEXCEPT;

/* Interface description records; their lengths are the generator's to know. */
extern const uint8_t META_NAMESPACE_TARVENIX[];
extern const uint8_t META_TARVENIXD_FFI_INTERFACE_TARVENIXD[];
extern const uint8_t META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW[];
extern const uint8_t META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG[];
extern const uint8_t META_TARVENIXD_FFI_METHOD_TARVENIXD_START[];
extern const uint8_t META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP[];
extern const uint8_t META_TARVENIXD_FFI_RECORD_CONFIG[];
extern const uint8_t META_TARVENIXD_FFI_RECORD_ASSUMEUTREEXOVALUE[];
extern const uint8_t META_TARVENIXD_FFI_ENUM_NETWORK[];
extern const uint8_t META_TARVENIXD_FFI_ENUM_ASSUMEVALIDARG[];
extern const uint8_t META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR[];

#ifdef __cplusplus
}
#endif

#endif
