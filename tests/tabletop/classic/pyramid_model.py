#!/usr/bin/env python3
"""Independent model of pyramid solitaire: the deal (Mulberry32 and Fisher-Yates from the top), the
playability rule, "moves remain", pairing and drawing, checked against a trace of random play.

Trace lines: "deal <seed> <52 cards>" starts a game; "step <free mask hex> <moves remain 0|1>
<action>" follows, action "d" (draw), a position 0..51, or "-" (the game has no moves left).
The random player chooses with the 32-bit LCG x = x * 1664525 + 1013904223 started at the seed,
taking (x >> 8) % n among the free positions in order, then the draw when the stock has cards.
Prints "ok <games> <steps>" or the first difference."""
import sys

M32 = 0xFFFFFFFF


def _covered_by(p):
    r = 0
    while (r + 1) * (r + 2) // 2 <= p:
        r += 1
    return (p + r + 1, p + r + 2)


# The two cards of the next row that cover each pyramid card above the bottom row.
COVERED_BY = [_covered_by(p) for p in range(21)]


def mulberry32(state):
    state = (state + 0x6D2B79F5) & M32
    t = state
    t = ((t ^ (t >> 15)) * (t | 1)) & M32
    t ^= (t + (((t ^ (t >> 7)) * (t | 61)) & M32)) & M32
    return state, (t ^ (t >> 14)) & M32


def deal(seed):
    deck = list(range(52))
    state = seed
    for i in range(51, 0, -1):
        state, r = mulberry32(state)
        j = r % (i + 1)
        deck[i], deck[j] = deck[j], deck[i]
    return deck


class Game:
    def __init__(self, seed):
        self.deck = deal(seed)
        self.drawn = 0
        self.selected = 0
        self.removed = set()

    def top_waste(self):
        for p in range(27 + self.drawn, 27, -1):
            if p not in self.removed:
                return p
        return -1

    def free(self, p):
        """A pyramid card (0..27) is playable when both cards covering it are gone."""
        if p in self.removed:
            return False
        if p >= 21:
            return True
        a, b = COVERED_BY[p]
        return a in self.removed and b in self.removed

    def free_positions(self):
        """The playable positions in order: the open pyramid cards, then the waste's top card (the
        last drawn card not yet removed), the only playable one of the waste."""
        top = self.top_waste()
        return [p for p in range(28) if self.free(p)] + ([top] if top >= 0 else [])

    def moves_remain(self, free):
        """free: the playable positions in order."""
        if all(p in self.removed for p in range(28)):
            return False
        if self.drawn < 24:
            return True
        seen = set()
        for p in free:
            v = self.deck[p] % 13 + 1
            if v == 13 or (13 - v) in seen:
                return True
            seen.add(v)
        return False

    def activate(self, a):
        card = self.deck[a]
        if card % 13 == 12:
            self.removed.add(a)
            self.selected = 0
        elif self.selected == a + 1:
            self.selected = 0
        elif self.selected:
            other = self.selected - 1
            if self.deck[other] % 13 + card % 13 == 11:
                self.removed.update((a, other))
                self.selected = 0
        else:
            self.selected = a + 1


def main(path):
    game = None
    lcg = 0
    games = steps = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            parts = line.split()
            if parts[0] == "deal":
                seed = int(parts[1])
                game = Game(seed)
                lcg = seed
                games += 1
                if [int(c) for c in parts[2:]] != game.deck:
                    print("line %d: deal of seed %d differs" % (n, seed))
                    return 1
                continue
            free = game.free_positions()
            mask = sum(1 << p for p in free)
            remain = 1 if game.moves_remain(free) else 0
            if int(parts[1], 16) != mask or int(parts[2]) != remain:
                print("line %d: free %x remain %d, model free %x remain %d" % (n, int(parts[1], 16), int(parts[2]), mask, remain))
                return 1
            steps += 1
            if not remain:
                if parts[3] != "-":
                    print("line %d: a move without moves left" % n)
                    return 1
                continue
            choices = free + (["d"] if game.drawn < 24 else [])
            lcg = (lcg * 1664525 + 1013904223) & M32
            choice = choices[(lcg >> 8) % len(choices)]
            if str(choice) != parts[3]:
                print("line %d: chose %s, model %s" % (n, parts[3], choice))
                return 1
            if choice == "d":
                game.drawn += 1
                game.selected = 0
            else:
                game.activate(choice)
    print("ok %d %d" % (games, steps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
