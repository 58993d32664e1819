/* The least a program can do to hash a batch bound by its hashing: N
 * passwords ("pw" and the user's number) under one crypt method at its
 * default cost, each salt made by crypt_gensalt_rn from the system's
 * entropy and each hash by crypt_rn, on one thread for each CPU this
 * process may run on (taskset chooses them), every thread taking the next
 * user as it gets free. The yardstick of the hashing rows of bench/run.
 *
 *     hashcores PREFIX N      e.g. hashcores '$2y$' 1000
 */
#define _GNU_SOURCE
#include <crypt.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *prefix;
static long users;
static long next;

static void *hashsome(void *unused)
{
    (void)unused;
    struct crypt_data *cd = calloc(1, sizeof *cd);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE], pw[32];
    if (!cd)
        exit(1);
    for (long i; (i = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED)) < users;) {
        snprintf(pw, sizeof pw, "pw%ld", i);
        if (!crypt_gensalt_rn(prefix, 0, NULL, 0, setting, sizeof setting) ||
            !crypt_rn(pw, setting, cd, sizeof *cd) || cd->output[0] == '*') {
            fprintf(stderr, "hashcores: cannot hash under %s\n", prefix);
            exit(1);
        }
    }
    free(cd);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (users = atol(argv[2])) < 1) {
        fprintf(stderr, "usage: hashcores PREFIX N\n");
        return 2;
    }
    prefix = argv[1];
    cpu_set_t set;
    long cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cores > users)
        cores = users;
    pthread_t *th = calloc((size_t)cores, sizeof *th);
    for (long c = 1; c < cores; ++c)
        pthread_create(&th[c], NULL, hashsome, NULL);
    hashsome(NULL);
    for (long c = 1; c < cores; ++c)
        pthread_join(th[c], NULL);
    free(th);
    return 0;
}
