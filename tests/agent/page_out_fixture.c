/* A library for the idle page-out test: 4 MiB of constants, a function, and data it may change. */
#define SIZE (4u << 20)

/* Initialised, so it occupies the file and is read from it, not zero pages of the loader. */
const unsigned char page_out_constants[SIZE] = {'c', 'o', 'n', 's', 't'};
unsigned char page_out_data[SIZE] = {'d'};

unsigned long page_out_constants_sum(void) {
    unsigned long sum = 0;
    for (unsigned i = 0; i < SIZE; i += 4096) sum += page_out_constants[i] + 1u;
    return sum;
}
