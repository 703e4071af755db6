/* The host program: runs one node through the library's exported interface, shows what it
 * listens on and its sync progress (asked of its own JSON-RPC server with the cookie), and
 * stops it on SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config_record.h"
#include "tarvenixd.h"

/* Runs a node as a command-line process: the options become a config record, the library builds a
   node from it, and a loop polls the node over JSON-RPC, sleeping a second between rounds, until a
   signal asks for the end. The handle from the constructor is kept for the whole run; start and
   stop each consume a clone of it. The parsed options hold the paths and addresses that the later
   steps read, so they must live as long as the loop. The flag below is all that the signal handler
   and the loop share. */
static volatile sig_atomic_t stop_requested = 0;

/* Only sets the flag, since few calls are allowed inside a signal handler; the loop in main sees
   it and does the stopping. */
static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void usage(FILE* out) {
    fputs("usage: tarvenixd [options]\n"
          "  --network NAME            bitcoin (default), signet, testnet, testnet4 or regtest\n"
          "  --datadir DIR             data directory (default: $HOME/.tarvenix); created when missing\n"
          "  --connect ADDR            connect only to this peer (repeatable)\n"
          "  --proxy ADDR              SOCKS5 proxy for every connection\n"
          "  --cfilters                download and keep compact block filters\n"
          "  --backfill                validate the skipped history in the background\n"
          "  --electrum-address ADDR   Electrum listen address\n"
          "  --rpc-address ADDR        JSON-RPC listen address\n",
          out);
}

/* Default ports by record network number (1 to 5). */
static const unsigned kRpcPorts[] = {0, 8332, 38332, 18332, 18442, 48332};
/* Both tables are indexed by the same number. Entry 0 is filler: an unknown network name gives 0,
   and parse_options refuses it before either table is read. */
static const unsigned kElectrumPorts[] = {0, 50001, 60001, 30001, 20001, 40001};

/* config can point into default_datadir of this same object, so a copy would still refer to the
   original's buffer. Its other strings point into argv. */
typedef struct Options {
    HostConfig config;
    char default_datadir[4096];
    char rpc_address[512];
    char electrum_address[512];
} Options;

/* Returns 1 with the data directory and both addresses settled, or 0 after a message on stderr. A
   repeated option keeps its last value, except --connect, which collects them. */
static int parse_options(int argc, char** argv, Options* o) {
    memset(o, 0, sizeof *o);
    o->config.network = NET_BITCOIN;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(arg, "--cfilters") == 0) {
            o->config.cfilters = 1;
        } else if (strcmp(arg, "--backfill") == 0) {
            o->config.backfill = 1;
        } else if (value == NULL) {
            /* The options without a value are matched earlier, so they also work as the last
               argument. Any other last argument lands here, known or not. */
            fprintf(stderr, "tarvenixd: unknown option or missing value: %s\n", arg);
            return 0;
        } else {
            /* Consumes the value: for "--proxy ADDR" this step and the loop's own move i by two,
               so ADDR is not read as an option. */
            ++i;
            if (strcmp(arg, "--network") == 0) {
                o->config.network = network_from_name(value);
                if (o->config.network == 0) {
                    fprintf(stderr, "tarvenixd: unknown network %s\n", value);
                    return 0;
                }
            } else if (strcmp(arg, "--datadir") == 0) {
                o->config.datadir = value;
            } else if (strcmp(arg, "--connect") == 0) {
                /* Checked before storing, because connect has room for HOST_MAX_CONNECT entries. */
                if (o->config.connect_count == HOST_MAX_CONNECT) {
                    fprintf(stderr, "tarvenixd: at most %d --connect peers\n", HOST_MAX_CONNECT);
                    return 0;
                }
                o->config.connect[o->config.connect_count++] = value;
            } else if (strcmp(arg, "--proxy") == 0) {
                o->config.proxy = value;
            } else if (strcmp(arg, "--electrum-address") == 0) {
                o->config.electrum_address = value;
            } else if (strcmp(arg, "--rpc-address") == 0) {
                o->config.json_rpc_address = value;
            } else {
                fprintf(stderr, "tarvenixd: unknown option %s\n", arg);
                return 0;
            }
        }
    }
    if (o->config.datadir == NULL) {
        const char* home = getenv("HOME");
        /* An unset and an empty HOME are treated alike and give /tmp/.tarvenix. */
        snprintf(o->default_datadir, sizeof o->default_datadir, "%s/.tarvenix", home && *home ? home : "/tmp");
        o->config.datadir = o->default_datadir;
    }
    /* These copies are what main prints and polls. Without the option the config field stays NULL,
       so the shown port comes from the table and is not asked of the node. */
    if (o->config.json_rpc_address)
        snprintf(o->rpc_address, sizeof o->rpc_address, "%s", o->config.json_rpc_address);
    else
        snprintf(o->rpc_address, sizeof o->rpc_address, "127.0.0.1:%u", kRpcPorts[o->config.network]);
    if (o->config.electrum_address)
        snprintf(o->electrum_address, sizeof o->electrum_address, "%s", o->config.electrum_address);
    else
        snprintf(o->electrum_address, sizeof o->electrum_address, "127.0.0.1:%u", kElectrumPorts[o->config.network]);
    return 1;
}

/* Prints a declared start error by its details alone, and anything else as plain text. The buffers
   carry no terminating zero, hence the explicit lengths. */
static void print_error(const TarvenixdCallStatus* status) {
    const TarvenixdByteBuffer* b = &status->error_buf;
    if (status->code == TARVENIXD_CALL_ERROR && b->len >= 8) {
        /* StartError: member number, then the details' length and bytes. */
        uint32_t len = (uint32_t)b->data[4] << 24 | (uint32_t)b->data[5] << 16 | (uint32_t)b->data[6] << 8 | b->data[7];
        /* With 12 bytes of details, b->len is 20, bytes 4 to 7 read 0, 0, 0, 12, and 12 <= 20 - 8
           holds. The subtraction cannot wrap, as b->len is at least 8 here. */
        if (len <= b->len - 8) {
            fprintf(stderr, "tarvenixd: start failed: %.*s\n", (int)len, (const char*)b->data + 8);
            return;
        }
    }
    fprintf(stderr, "tarvenixd: %.*s\n", (int)b->len, (const char*)b->data);
}

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Writes 4 characters for each started group of 3 bytes, plus a zero, and out must have room for
   them. The longest cookie read below, 255 bytes, needs 341. */
static void base64(const unsigned char* in, size_t len, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        /* Packs up to three bytes into 24 bits, with zeros for missing ones. The single byte "M"
           (0x4D) gives 0x4D0000, whose 6-bit groups 19 and 16 become "TQ", then "==" as padding. */
        unsigned v = (unsigned)in[i] << 16 | (i + 1 < len ? (unsigned)in[i + 1] << 8 : 0) | (i + 2 < len ? in[i + 2] : 0);
        out[o++] = kBase64[v >> 18 & 63];
        out[o++] = kBase64[v >> 12 & 63];
        out[o++] = i + 1 < len ? kBase64[v >> 6 & 63] : '=';
        out[o++] = i + 2 < len ? kBase64[v & 63] : '=';
    }
    out[o] = '\0';
}

/* Connects to "host:port" or "[v6]:port". */
static int connect_to(const char* address) {
    char host[512];
    const char* port;
    if (address[0] == '[') {
        const char* end = strchr(address, ']');
        if (!end || end[1] != ':') return -1;
        /* For "[::1]:8332" the bracket is at index 4, so 3 characters, "::1", are copied and the
           port starts two places after the bracket. */
        snprintf(host, sizeof host, "%.*s", (int)(end - address - 1), address + 1);
        port = end + 2;
    } else {
        const char* colon = strrchr(address, ':');
        if (!colon) return -1;
        snprintf(host, sizeof host, "%.*s", (int)(colon - address), address);
        port = colon + 1;
    }
    struct addrinfo hints = {0}, *found = NULL;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
    int fd = -1;
    /* Tries the resolved addresses in order and stops at the first that connects. If none does, fd
       is -1 again; otherwise the caller owns and closes it. */
    for (struct addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

/* The number after "\"name\":" in a JSON text. */
static int json_number(const char* json, const char* name, double* out) {
    char key[64];
    /* The quotes and colon are part of the key, so a longer member name that merely contains this
       one does not match. The first match in the text wins. */
    snprintf(key, sizeof key, "\"%s\":", name);
    const char* at = strstr(json, key);
    if (!at) return 0;
    char* end = NULL;
    *out = strtod(at + strlen(key), &end);
    /* strtod leaves end where it began when no number follows, which counts as not found. */
    return end != at + strlen(key);
}

typedef struct Progress {
    double headers, blocks, fraction;
} Progress;

/* Asks the node's JSON-RPC server for getblockchaininfo with the cookie. */
static int ask_progress(const Options* o, Progress* p) {
    /* Returns 1 only when all three numbers were found. On 0 the contents of p may be partly set
       and must not be used; main just tries again in the next round. */
    char path[4200], cookie[256];
    snprintf(path, sizeof path, "%s/.cookie", o->config.datadir);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    /* One byte is held back for the terminator written below. */
    size_t n = fread(cookie, 1, sizeof cookie - 1, f);
    fclose(f);
    cookie[n] = '\0';
    char auth[400];
    base64((const unsigned char*)cookie, n, auth);

    int fd = connect_to(o->rpc_address);
    if (fd < 0) return 0;
    static const char kBody[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getblockchaininfo\",\"params\":[]}";
    char request[1024];
    /* "Connection: close" asks the server to end the stream after its answer, which is how the
       read loop knows the reply is complete. */
    int len = snprintf(request, sizeof request,
                       "POST / HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\nContent-Type: application/json\r\n"
                       "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                       o->rpc_address, auth, sizeof kBody - 1, kBody);
    /* A request that was cut to fit the buffer is never sent, and a failed or partial write skips
       the reading. */
    int ok = len > 0 && (size_t)len < sizeof request && write(fd, request, (size_t)len) == len;
    char reply[16384];
    size_t got = 0;
    while (ok && got < sizeof reply - 1) {
        ssize_t r = read(fd, reply + got, sizeof reply - 1 - got);
        /* The signal handlers are installed without SA_RESTART, so a signal can interrupt this
           read; it is then repeated. */
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    reply[got] = '\0';
    return ok && json_number(reply, "headers", &p->headers) && json_number(reply, "blocks", &p->blocks) &&
           json_number(reply, "verificationprogress", &p->fraction);
}

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    /* An existing directory is fine. Only the last path component is created, so the parent must
       exist already. */
    if (mkdir(o.config.datadir, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "tarvenixd: cannot create %s: %s\n", o.config.datadir, strerror(errno));
        return 1;
    }

    RecordBytes record = {0};
    record_write_config(&record, &o.config);
    if (record.failed) {
        fputs("tarvenixd: out of memory\n", stderr);
        return 1;
    }
    TarvenixdCallStatus status = {0};
    /* The constructor frees the buffer it is given, whether or not the record can be read. */
    void* node = tarvenixd_ffi_fn_constructor_tarvenixd_from_config(record_to_buffer(&record), &status);
    record_release(&record);
    if (!node) {
        print_error(&status);
        ffi_tarvenixd_ffi_buffer_free(status.error_buf, &status);
        return 1;
    }

    /* Installed before start, which blocks: a signal during start-up sets the flag, the loop below
       is then skipped, and the node is stopped in the usual way. */
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* The clone is used up by the call, so node remains a valid reference on success and on
       failure. */
    tarvenixd_ffi_fn_method_tarvenixd_start(tarvenixd_ffi_fn_clone_tarvenixd(node, &status), &status);
    if (status.code != TARVENIXD_CALL_SUCCESS) {
        print_error(&status);
        ffi_tarvenixd_ffi_buffer_free(status.error_buf, &status);
        tarvenixd_ffi_fn_free_tarvenixd(node, &status);
        return 1;
    }
    printf("tarvenixd: data directory %s\n", o.config.datadir);
    printf("tarvenixd: JSON-RPC on %s\n", o.rpc_address);
    printf("tarvenixd: Electrum on %s\n", o.electrum_address);
    fflush(stdout);

    const int terminal = isatty(STDOUT_FILENO);
    /* No real count is negative, so the first answer differs and gets printed. */
    Progress last = {-1, -1, -1};
    while (!stop_requested) {
        Progress now;
        /* now is read only after a successful answer. A change in the fraction alone prints
           nothing. */
        if (ask_progress(&o, &now) && (now.headers != last.headers || now.blocks != last.blocks)) {
            /* On a terminal the carriage return rewrites one line, and the trailing spaces cover
               leftovers of a longer one; elsewhere each change gets its own line. A fraction of
               0.5 shows as 50.00%. */
            printf(terminal ? "\rheaders %.0f  validated %.0f  %.2f%%   " : "headers %.0f  validated %.0f  %.2f%%\n",
                   now.headers, now.blocks, now.fraction * 100.0);
            fflush(stdout);
            last = now;
        }
        struct timespec second = {1, 0};
        /* A signal handled on this thread ends the sleep early; one handled on another thread is
           noticed when the second is over. */
        nanosleep(&second, NULL);
    }

    /* The progress line on a terminal has no line end yet, so one is printed first. */
    printf("%starvenixd: stopping\n", terminal ? "\n" : "");
    fflush(stdout);
    tarvenixd_ffi_fn_method_tarvenixd_stop(tarvenixd_ffi_fn_clone_tarvenixd(node, &status), &status);
    /* The last free waits for the node to save its state. */
    tarvenixd_ffi_fn_free_tarvenixd(node, &status);
    puts("tarvenixd: stopped");
    return 0;
}
