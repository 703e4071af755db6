/* A host of the exported interface, in plain C: the contract constants, the record
 * constructor's failures, a start failure's error record, the handle protocol and the
 * runtime's threads as the host sees them. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config_record.h"
#include "tarvenixd.h"

/* Exercises the library from the host's side, building and freeing real nodes in this process. The
   test functions run one after another and share the failure count below, which decides the exit
   code. Nodes are watched from outside, by counting the runtime's threads through /proc, so each
   function must free its nodes before the next one counts. The tests that need a path work under
   one scratch directory made by main. */
static int failures = 0;

/* Counts a failure and carries on, so one run reports them all. The do/while wrapper makes the
   macro a single statement, also after an if without braces. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

/* Threads of this process named "tarvenixd". */
static int runtime_threads(void) {
    /* Returns -1 when /proc cannot be read, which makes the checks on the count fail instead of
       passing by accident. */
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    struct dirent* entry;
    while ((entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        char path[300], name[64] = {0};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* f = fopen(path, "r");
        /* A thread may end between the listing and this open; it is then skipped. */
        if (!f) continue;
        /* The kernel ends the name in comm with a newline, so the comparison includes it. */
        if (fgets(name, sizeof name, f) && strcmp(name, "tarvenixd\n") == 0) ++count;
        fclose(f);
    }
    closedir(tasks);
    return count;
}

/* The lengths are compared first, because the buffer has no terminating zero and memcmp must stay
   inside it. */
static int status_text_is(const TarvenixdCallStatus* status, int code, const char* text) {
    size_t len = strlen(text);
    return status->code == code && status->error_buf.len == len && memcmp(status->error_buf.data, text, len) == 0;
}

/* Needed before a status is used again: a failing call overwrites error_buf without freeing it,
   and a successful one leaves the old code in place. */
static void release_status(TarvenixdCallStatus* status) {
    TarvenixdCallStatus ignored = {0};
    ffi_tarvenixd_ffi_buffer_free(status->error_buf, &ignored);
    memset(status, 0, sizeof *status);
}

static void contract_constants(void) {
    /* The second round shows that repeated calls give the same values. */
    for (int round = 0; round < 2; ++round) {
        CHECK(ffi_tarvenixd_ffi_contract_version() == 30);
        CHECK(tarvenixd_ffi_checksum_constructor_tarvenixd_new() == 0x1577);
        CHECK(tarvenixd_ffi_checksum_constructor_tarvenixd_from_config() == 0xF049);
        CHECK(tarvenixd_ffi_checksum_method_tarvenixd_start() == 0xE41F);
        CHECK(tarvenixd_ffi_checksum_method_tarvenixd_stop() == 0xECCE);
    }
}

static void buffers(void) {
    TarvenixdCallStatus status = {0};
    TarvenixdByteBuffer b = ffi_tarvenixd_ffi_buffer_alloc(16, &status);
    CHECK(b.len == 16 && b.capacity == 16 && b.data != NULL);
    int zero = 1;
    /* The library hands out zeroed memory, and this holds it to that. */
    for (int i = 0; i < 16; ++i) zero &= b.data[i] == 0;
    CHECK(zero);
    b.data[0] = 7;
    /* 16 used bytes plus 100 more need 116, above the capacity of 16, so the block is reallocated.
       The old b must not be used afterwards, hence the assignment. */
    b = ffi_tarvenixd_ffi_buffer_reserve(b, 100, &status);
    CHECK(b.len == 16 && b.capacity >= 116 && b.data[0] == 7);
    ffi_tarvenixd_ffi_buffer_free(b, &status);

    const uint8_t bytes[] = {1, 2, 3};
    TarvenixdHostBytes host = {3, bytes};
    b = ffi_tarvenixd_ffi_buffer_from_bytes(host, &status);
    CHECK(b.len == 3 && memcmp(b.data, bytes, 3) == 0);
    ffi_tarvenixd_ffi_buffer_free(b, &status);
    /* A null pointer is accepted when the length is 0. The resulting buffer is still passed to
       free, like any other. */
    TarvenixdHostBytes empty = {0, NULL};
    b = ffi_tarvenixd_ffi_buffer_from_bytes(empty, &status);
    CHECK(b.len == 0);
    ffi_tarvenixd_ffi_buffer_free(b, &status);
    CHECK(status.code == 0);
}

static void unreadable_records(void) {
    HostConfig config = {0};
    config.datadir = "/nowhere";
    config.network = NET_REGTEST;

    RecordBytes record = {0};
    record_write_config(&record, &config);
    /* One byte after a complete record, which the reader must report as a leftover count of 1. */
    record_u8(&record, 0);
    TarvenixdCallStatus status = {0};
    void* node = tarvenixd_ffi_fn_constructor_tarvenixd_from_config(record_to_buffer(&record), &status);
    CHECK(node == NULL);
    CHECK(status_text_is(&status, 2, "Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)"));
    release_status(&status);
    record_release(&record);

    /* One past the last network number, 5. */
    config.network = 6;
    record_write_config(&record, &config);
    node = tarvenixd_ffi_fn_constructor_tarvenixd_from_config(record_to_buffer(&record), &status);
    CHECK(node == NULL);
    CHECK(status_text_is(&status, 2, "Failed to convert arg 'config':\nInvalid Network enum value: 6"));
    release_status(&status);
    record_release(&record);
    /* Both records are refused before the constructor creates a runtime, so no thread may exist. */
    CHECK(runtime_threads() == 0);
}

static void start_without_data_directory(const char* scratch) {
    char home[512], expected[1024];
    snprintf(home, sizeof home, "%s/missing", scratch);
    /* Must come before the constructor, which takes its default data directory from HOME. The
       "missing" directory is never created, so start has to fail. */
    setenv("HOME", home, 1);
    TarvenixdCallStatus status = {0};
    void* node = tarvenixd_ffi_fn_constructor_tarvenixd_new(&status);
    CHECK(node != NULL && status.code == 0);
    /* The threads belong to the constructor, not to start, and are already there. */
    CHECK(runtime_threads() >= 5);

    tarvenixd_ffi_fn_method_tarvenixd_start(tarvenixd_ffi_fn_clone_tarvenixd(node, &status), &status);
    /* The text goes in at offset 8 to leave room for the head: member number 1, then the length,
       both big-endian. A text of 90 bytes gives 0, 0, 0, 90 as the last four head bytes and 98
       bytes in all. */
    int details = snprintf(expected + 8, sizeof expected - 8,
                           "Data directory at path=%s/.tarvenix doesn't exist or is not writable", home);
    const uint8_t head[8] = {0, 0, 0, 1, (uint8_t)(details >> 24), (uint8_t)(details >> 16), (uint8_t)(details >> 8),
                             (uint8_t)details};
    memcpy(expected, head, 8);
    CHECK(status.code == 1);
    CHECK(status.error_buf.len == (uint64_t)details + 8 && memcmp(status.error_buf.data, expected, status.error_buf.len) == 0);
    release_status(&status);
    tarvenixd_ffi_fn_free_tarvenixd(node, &status);
    CHECK(runtime_threads() == 0);
}

static void handle_protocol(const char* scratch) {
    char datadir[512];
    snprintf(datadir, sizeof datadir, "%s/never-started", scratch);
    HostConfig config = {0};
    config.datadir = datadir;
    config.network = NET_REGTEST;
    RecordBytes record = {0};
    record_write_config(&record, &config);
    TarvenixdCallStatus status = {0};
    void* node = tarvenixd_ffi_fn_constructor_tarvenixd_from_config(record_to_buffer(&record), &status);
    record_release(&record);
    CHECK(node != NULL);

    /* stop before start: returns at once, status untouched. */
    status.code = 0;
    /* A marker that any write to the status would destroy. The data pointer stays null, so there
       is nothing to free and the memset below can simply drop it. */
    status.error_buf.len = 12345;
    tarvenixd_ffi_fn_method_tarvenixd_stop(tarvenixd_ffi_fn_clone_tarvenixd(node, &status), &status);
    CHECK(status.code == 0 && status.error_buf.len == 12345 && status.error_buf.data == NULL);
    memset(&status, 0, sizeof status);

    /* clone then two frees: the object lives until the second. */
    void* clone = tarvenixd_ffi_fn_clone_tarvenixd(node, &status);
    /* A clone is the same address with a higher count, not a second object. */
    CHECK(clone == node);
    tarvenixd_ffi_fn_free_tarvenixd(clone, &status);
    CHECK(runtime_threads() >= 5);
    tarvenixd_ffi_fn_free_tarvenixd(node, &status);
    CHECK(runtime_threads() == 0);
    CHECK(access(datadir, F_OK) != 0); /* nothing was created */
}

int main(void) {
    contract_constants();
    buffers();
    unreadable_records();

    /* mkdtemp replaces the X characters in place, so this has to be a writable array. */
    char scratch[] = "/tmp/tarvenixd-host-XXXXXX";
    if (!mkdtemp(scratch)) return 2;
    start_without_data_directory(scratch);
    handle_protocol(scratch);
    /* Removes the directory only if it is empty, which it is when the library created nothing in
       it. */
    rmdir(scratch);

    if (failures == 0) puts("all checks passed");
    return failures == 0 ? 0 : 1;
}
