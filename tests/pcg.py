"""auxkit's random numbers and id-key heap in plain Python, for tests that reproduce a module's
draws or its neighbour lists exactly: PCG32 streams (srand, rand, randint with its rejection of
the biased low range) and the max-heap's replacement of its root."""

MASK = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407


def srand(seed):
    """The state of the stream of `seed`."""
    return ((seed & MASK) * MULT + INC * MULT + INC) & MASK


def rand(state):
    """Next 32-bit number of the stream whose state is state[0]; advances it."""
    old = state[0]
    state[0] = (old * MULT + INC) & MASK
    x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
    r = old >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def randint(bound, state):
    """A number in [0, bound) without bias, from the stream whose state is state[0]."""
    m = rand(state) * bound
    if (m & 0xFFFFFFFF) < bound:
        t = ((1 << 32) - bound) % bound
        while (m & 0xFFFFFFFF) < t:
            m = rand(state) * bound
    return m >> 32


def sift_down(ids, keys, item, key, n):
    """Replaces the root of the max-heap (ids, keys) of n entries by (item, key) and restores the
    order; on equal keys the larger child moves up, the right one when both are equal."""
    p = 0
    while True:
        c = 2 * p + 1
        if c >= n:
            break
        if c + 1 < n and keys[c + 1] >= keys[c]:
            c += 1
        if key > keys[c]:
            break
        ids[p], keys[p] = ids[c], keys[c]
        p = c
    ids[p], keys[p] = item, key
