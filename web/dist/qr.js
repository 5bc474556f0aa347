// A QR code encoder of our own (ISO/IEC 18004), one global `QR`: byte mode, error
// correction level M, versions 1 to 15 (up to 412 bytes; a key URI for an authenticator
// app needs about 150), the mask of least penalty. QR.draw paints it on a canvas.
"use strict";

window.QR = (() => {
  // Per version (index 1..15), level M: error-correction codewords per block and the block
  // groups as [count, data codewords per block].
  const BLOCKS = [null,
    [10, [[1, 16]]], [16, [[1, 28]]], [26, [[1, 44]]], [18, [[2, 32]]], [24, [[2, 43]]],
    [16, [[4, 27]]], [18, [[4, 31]]], [22, [[2, 38], [2, 39]]], [22, [[3, 36], [2, 37]]],
    [26, [[4, 43], [1, 44]]], [30, [[1, 50], [4, 51]]], [22, [[6, 36], [2, 37]]],
    [22, [[8, 37], [1, 38]]], [24, [[4, 40], [5, 41]]], [24, [[5, 41], [5, 42]]]];
  const ALIGNMENT = [null, [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34], [6, 22, 38], [6, 24, 42],
    [6, 26, 46], [6, 28, 50], [6, 30, 54], [6, 32, 58], [6, 34, 62], [6, 26, 46, 66], [6, 26, 48, 70]];
  const MAX_VERSION = 15;

  // ---- GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, and Reed-Solomon ----
  const EXP = new Array(512);
  const LOG = new Array(256);
  for (let i = 0, x = 1; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

  // The generator (x - α^0)…(x - α^(n-1)), highest power first without its leading 1.
  function generator(n) {
    let poly = [1];
    for (let i = 0; i < n; i++) {
      const next = new Array(poly.length + 1).fill(0);
      for (let j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= mul(poly[j], EXP[i]);
      }
      poly = next;
    }
    return poly.slice(1);
  }

  // The remainder of data·x^n divided by the generator: the block's n check codewords.
  function remainder(data, gen) {
    const rem = new Array(gen.length).fill(0);
    for (const byte of data) {
      const factor = byte ^ rem.shift();
      rem.push(0);
      for (let i = 0; i < gen.length; i++) rem[i] ^= mul(gen[i], factor);
    }
    return rem;
  }

  // ---- data codewords ----

  const dataCapacity = (v) => BLOCKS[v][1].reduce((sum, [count, size]) => sum + count * size, 0);
  const countBits = (v) => (v < 10 ? 8 : 16);

  function smallestVersion(length) {
    for (let v = 1; v <= MAX_VERSION; v++) if (4 + countBits(v) + 8 * length <= 8 * dataCapacity(v)) return v;
    return 0;
  }

  // Mode, count, bytes, terminator and padding, split into blocks with their check
  // codewords, interleaved as the symbol carries them.
  function codewords(bytes, version) {
    const capacity = dataCapacity(version);
    const bits = [];
    const put = (value, n) => { for (let i = n - 1; i >= 0; i--) bits.push((value >>> i) & 1); };
    put(0b0100, 4);
    put(bytes.length, countBits(version));
    for (const b of bytes) put(b, 8);
    put(0, Math.min(4, capacity * 8 - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    const data = [];
    for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((acc, bit) => (acc << 1) | bit, 0));
    for (let pad = 0xec; data.length < capacity; pad ^= 0xec ^ 0x11) data.push(pad);

    const [ecCount, groups] = BLOCKS[version];
    const gen = generator(ecCount);
    const blocks = [];
    let at = 0;
    for (const [count, size] of groups) {
      for (let i = 0; i < count; i++) {
        const part = data.slice(at, at + size);
        at += size;
        blocks.push({ data: part, ec: remainder(part, gen) });
      }
    }
    const out = [];
    const longest = Math.max(...blocks.map((b) => b.data.length));
    for (let i = 0; i < longest; i++) for (const b of blocks) if (i < b.data.length) out.push(b.data[i]);
    for (let i = 0; i < ecCount; i++) for (const b of blocks) out.push(b.ec[i]);
    return out;
  }

  // ---- the symbol ----

  function bchFormat(mask) {
    const data = (0b00 << 3) | mask;  // level M is 00
    let rem = data;
    for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    return ((data << 10) | rem) ^ 0x5412;
  }

  function bchVersion(version) {
    let rem = version;
    for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
    return (version << 12) | rem;
  }

  function newGrid(size) {
    return Array.from({ length: size }, () => new Array(size).fill(false));
  }

  // The function patterns (finders, separators, timing, alignment, the dark module and the
  // places of format and version information) on `dark`, marked in `fixed`.
  function functionPatterns(version) {
    const size = version * 4 + 17;
    const dark = newGrid(size);
    const fixed = newGrid(size);
    const set = (row, col, on) => { dark[row][col] = on; fixed[row][col] = true; };
    for (let i = 0; i < size; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    for (const [r0, c0] of [[0, 0], [0, size - 7], [size - 7, 0]]) {
      for (let dr = -1; dr <= 7; dr++) {
        for (let dc = -1; dc <= 7; dc++) {
          const r = r0 + dr;
          const c = c0 + dc;
          if (r < 0 || c < 0 || r >= size || c >= size) continue;
          const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
          set(r, c, ring !== 2 && ring !== 4);
        }
      }
    }
    const centres = ALIGNMENT[version];
    const last = centres.length - 1;
    centres.forEach((r, i) => centres.forEach((c, j) => {
      // Not over the three finders; over the timing patterns, yes.
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return;
      for (let dr = -2; dr <= 2; dr++) {
        for (let dc = -2; dc <= 2; dc++) set(r + dr, c + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }));
    placeFormat(dark, fixed, 0);
    if (version >= 7) {
      const bits = bchVersion(version);
      for (let i = 0; i < 18; i++) {
        const on = ((bits >>> i) & 1) === 1;
        const a = size - 11 + (i % 3);
        const b = Math.floor(i / 3);
        set(b, a, on);
        set(a, b, on);
      }
    }
    return { size, dark, fixed };
  }

  // Both copies of the format information for `mask`, and the dark module.
  function placeFormat(dark, fixed, mask) {
    const size = dark.length;
    const bits = bchFormat(mask);
    const bit = (i) => ((bits >>> i) & 1) === 1;
    const set = (row, col, on) => { dark[row][col] = on; fixed[row][col] = true; };
    for (let i = 0; i <= 5; i++) set(i, 8, bit(i));
    set(7, 8, bit(6));
    set(8, 8, bit(7));
    set(8, 7, bit(8));
    for (let i = 9; i < 15; i++) set(8, 14 - i, bit(i));
    for (let i = 0; i < 8; i++) set(8, size - 1 - i, bit(i));
    for (let i = 8; i < 15; i++) set(size - 15 + i, 8, bit(i));
    set(size - 8, 8, true);
  }

  // The codewords' bits in the two-column zigzag from the bottom right, around the fixed
  // modules; what is left over stays light (the remainder bits).
  function placeData(dark, fixed, words) {
    const size = dark.length;
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;  // the vertical timing pattern's column is skipped
      const upward = ((right + 1) & 2) === 0;
      for (let vert = 0; vert < size; vert++) {
        const row = upward ? size - 1 - vert : vert;
        for (let j = 0; j < 2; j++) {
          const col = right - j;
          if (fixed[row][col]) continue;
          if (i < words.length * 8) dark[row][col] = ((words[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
          i++;
        }
      }
    }
  }

  const MASKS = [
    (r, c) => (r + c) % 2 === 0,
    (r) => r % 2 === 0,
    (r, c) => c % 3 === 0,
    (r, c) => (r + c) % 3 === 0,
    (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
    (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
    (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
    (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
  ];

  function applyMask(dark, fixed, mask) {
    const size = dark.length;
    const out = dark.map((row) => row.slice());
    for (let r = 0; r < size; r++) for (let c = 0; c < size; c++) if (!fixed[r][c] && MASKS[mask](r, c)) out[r][c] = !out[r][c];
    placeFormat(out, fixed, mask);
    return out;
  }

  // The four penalty rules: runs of five or more, 2×2 blocks, finder-like 1:1:3:1:1 runs
  // with four light modules beside them, and the share of dark modules away from half.
  function penalty(dark) {
    const size = dark.length;
    let score = 0;
    const finderLike = [true, false, true, true, true, false, true];
    const lines = [];
    for (let i = 0; i < size; i++) {
      lines.push(dark[i]);
      lines.push(dark.map((row) => row[i]));
    }
    for (const line of lines) {
      let run = 1;
      for (let i = 1; i <= size; i++) {
        if (i < size && line[i] === line[i - 1]) {
          run++;
        } else {
          if (run >= 5) score += 3 + run - 5;
          run = 1;
        }
      }
      for (let i = 0; i + 7 <= size; i++) {
        if (!finderLike.every((on, k) => line[i + k] === on)) continue;
        const lightBefore = [1, 2, 3, 4].every((k) => i - k < 0 || !line[i - k]);
        const lightAfter = [0, 1, 2, 3].every((k) => i + 7 + k >= size || !line[i + 7 + k]);
        if (lightBefore || lightAfter) score += 40;
      }
    }
    let darkCount = 0;
    for (let r = 0; r < size; r++) {
      for (let c = 0; c < size; c++) {
        if (dark[r][c]) darkCount++;
        if (r + 1 < size && c + 1 < size) {
          const v = dark[r][c];
          if (dark[r][c + 1] === v && dark[r + 1][c] === v && dark[r + 1][c + 1] === v) score += 3;
        }
      }
    }
    score += 10 * Math.floor(Math.abs(darkCount * 100 / (size * size) - 50) / 5);
    return score;
  }

  // The modules (rows of booleans, true dark) of `text` as UTF-8 bytes; throws when the
  // text is longer than version 15 holds.
  function encode(text) {
    const bytes = Array.from(new TextEncoder().encode(String(text)));
    const version = smallestVersion(bytes.length);
    if (!version) throw new Error('text too long for a QR code');
    const { dark, fixed } = functionPatterns(version);
    placeData(dark, fixed, codewords(bytes, version));
    let best = null;
    let bestScore = Infinity;
    for (let mask = 0; mask < 8; mask++) {
      const candidate = applyMask(dark, fixed, mask);
      const score = penalty(candidate);
      if (score < bestScore) {
        best = candidate;
        bestScore = score;
      }
    }
    return best;
  }

  // Paints the code on the canvas: `scale` pixels a module, a quiet zone of four modules.
  function draw(canvas, text, scale) {
    const modules = encode(text);
    const px = scale || 4;
    const side = (modules.length + 8) * px;
    canvas.width = side;
    canvas.height = side;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, side, side);
    ctx.fillStyle = '#000';
    modules.forEach((row, r) => row.forEach((on, c) => { if (on) ctx.fillRect((c + 4) * px, (r + 4) * px, px, px); }));
  }

  return { encode, draw };
})();
