/* The floor of bench/turn_kinds.py: a bare libcurl client that posts, over one
 * kept-alive easy handle, the requests another client sent for one turn, and
 * reads each answer to its end (a streamed one event by event, to its last).
 *
 *   turn_floor <port> <turns> <warmup> <requests-file>
 *
 * The requests file holds the turn's requests in order, each as
 *   <path>\n<header count>\n<name: value>\n...<body length>\n<body bytes>\n
 * Prints the same JSON as bench/peers/peer_client.mjs: {"turn_us", "cpu_us",
 * "first_request", "requests", "marked_results"}. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* Sizes the array in main; read_requests stops the program at a ninth request rather than write
   past it. */
enum { MAX_REQUESTS = 8 };

/* The url, headers and body are heap memory kept until the process exits, because every turn sends
   them again. */
struct request {
  char* url;
  struct curl_slist* headers;
  char* body;
  long body_len;
};

/* What an answer left: its bytes, and for a stream its events (a blank line ends one). */
struct answer {
  /* The buffer is kept from one transfer to the next and only grows; cap always leaves room for a
     zero byte after len bytes. */
  char* data;
  size_t len, cap;
  long events;
  int last_newline;
};

/* Does not return, so callers carry on without a check of their own. */
static void fail(const char* what) {
  fprintf(stderr, "turn_floor: %s\n", what);
  exit(1);
}

/* libcurl hands over an answer in pieces of any size, so the event state lives in the answer and
   not in this call. Returning anything but the full length would make libcurl abort the transfer. */
static size_t take(char* p, size_t size, size_t n, void* ud) {
  struct answer* a = ud;
  size_t len = size * n;
  if (a->len + len + 1 > a->cap) {
    a->cap = (a->len + len + 1) * 2;
    a->data = realloc(a->data, a->cap);
    if (!a->data) fail("out of memory");
  }
  memcpy(a->data + a->len, p, len);
  a->len += len;
  a->data[a->len] = 0;
  /* Carriage returns leave the flag alone, so both line endings count alike: in "data: x\r\n\r\n"
     the first line feed sets the flag and the second counts one event. */
  for (size_t i = 0; i < len; i++) {
    if (p[i] == '\n') {
      if (a->last_newline) a->events++;
      a->last_newline = 1;
    } else if (p[i] != '\r') {
      a->last_newline = 0;
    }
  }
  return len;
}

/* Resets the counts but keeps the buffer, so once it is large enough later answers cost no
   allocation. */
static void perform(CURL* e, struct answer* a) {
  a->len = 0;
  a->events = 0;
  a->last_newline = 0;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, a);
  if (curl_easy_perform(e) != CURLE_OK) fail("a transfer failed");
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) fail(a->len ? a->data : "an answer was not 200");
}

/* Options stay on the handle between transfers; setting POSTFIELDS also turns it back to POST
   after stat_of. libcurl does not copy the body, which must outlive the transfer, and the explicit
   size lets it hold zero bytes. */
static void post(CURL* e, const struct request* r, struct answer* a) {
  curl_easy_setopt(e, CURLOPT_URL, r->url);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r->body_len);
  perform(e, a);
  /* A stream is read to its end, event by event: it must have had some. */
  char* type = NULL;
  /* The string belongs to the handle and must not be freed. */
  curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
  if (type && strstr(type, "text/event-stream") && a->events == 0) fail("a stream ended with no event");
}

/* Finds the figure by plain text search, not by parsing JSON: for "requests": 12 it looks for the
   quoted name with its colon, and strtol skips the space and gives 12. */
static long stat_of(CURL* e, const char* origin, const char* name, struct answer* a) {
  char url[256], key[64];
  snprintf(url, sizeof url, "%s/stats", origin);
  curl_easy_setopt(e, CURLOPT_URL, url);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  /* Drops the header list that the last post left on the handle. */
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, NULL);
  perform(e, a);
  snprintf(key, sizeof key, "\"%s\":", name);
  const char* at = strstr(a->data, key);
  if (!at) fail("no such figure in /stats");
  return strtol(at + strlen(key), NULL, 10);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* User and system time of the whole process, to be used as a difference between two calls. */
static double cpu_us(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

static int read_requests(const char* file, const char* origin, struct request* out) {
  FILE* f = fopen(file, "rb");
  if (!f) fail("cannot open the requests file");
  char line[8192];
  int n = 0;
  while (fgets(line, sizeof line, f)) {
    if (n == MAX_REQUESTS) fail("too many requests in a turn");
    struct request* r = &out[n++];
    line[strcspn(line, "\n")] = 0;
    r->url = malloc(strlen(origin) + strlen(line) + 1);
    strcpy(r->url, origin);
    strcat(r->url, line);
    r->headers = NULL;
    int headers = 0;
    /* The line feed in the format skips any run of white space, so the next read starts at the
       first header. The same holds for the body length below, so a body must not begin with white
       space. */
    if (fscanf(f, "%d\n", &headers) != 1) fail("bad requests file");
    for (int i = 0; i < headers; i++) {
      if (!fgets(line, sizeof line, f)) fail("bad requests file");
      line[strcspn(line, "\n")] = 0;
      r->headers = curl_slist_append(r->headers, line);
    }
    if (fscanf(f, "%ld\n", &r->body_len) != 1) fail("bad requests file");
    r->body = malloc(r->body_len + 1);
    if (fread(r->body, 1, r->body_len, f) != (size_t)r->body_len) fail("bad requests file");
    r->body[r->body_len] = 0;
    /* Takes the line feed after the body; otherwise the next fgets would read it as an empty path. */
    fgetc(f);
  }
  fclose(f);
  if (n == 0) fail("no request in the requests file");
  return n;
}

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: turn_floor <port> <turns> <warmup> <requests-file>");
  char origin[64];
  snprintf(origin, sizeof origin, "http://127.0.0.1:%d", atoi(argv[1]));
  int turns = atoi(argv[2]), warmup = atoi(argv[3]);
  struct request requests[MAX_REQUESTS];
  int per_turn = read_requests(argv[4], origin, requests);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  /* With a null pointer and zero capacity, the first realloc acts as malloc. */
  struct answer a = {0};
  double* walls = malloc(sizeof(double) * (turns > 0 ? turns : 1));
  /* Warm-up also opens the connection, and it comes before the first figures are read so that its
     requests stay out of the differences. */
  for (int t = 0; t < warmup; t++)
    for (int i = 0; i < per_turn; i++) post(e, &requests[i], &a);
  long first = stat_of(e, origin, "requests", &a);
  long marked = stat_of(e, origin, "marked_results", &a);
  /* Read after the first /stats calls and again before the last ones, so their cost stays out of
     the CPU figure. */
  double cpu = cpu_us();
  for (int t = 0; t < turns; t++) {
    double start = now_us();
    for (int i = 0; i < per_turn; i++) post(e, &requests[i], &a);
    walls[t] = now_us() - start;
  }
  cpu = cpu_us() - cpu;
  long last = stat_of(e, origin, "requests", &a);
  long marked_after = stat_of(e, origin, "marked_results", &a);

  printf("{\"turn_us\": [");
  for (int t = 0; t < turns; t++) printf("%s%.3f", t ? ", " : "", walls[t]);
  /* Wall times are listed per turn, while CPU time is the mean over the turns. first_request is
     the server's count before the timed turns; the other two are increases, so counts of 40 and
     then 100 print 60. */
  printf("], \"cpu_us\": %.3f, \"first_request\": %ld, \"requests\": %ld, \"marked_results\": %ld}\n",
         cpu / turns, first, last - first, marked_after - marked);
  curl_easy_cleanup(e);
  curl_global_cleanup();
  return 0;
}
