// Test oracle for the opening explorer's index: replays main lines with chess.js and prints the
// rows an index of each game must hold, so the C++ tests compare against an independent replay.
//
// Input on standard input, one record per line:
//   game <FEN of the start position>
//   san <SAN token as written in the game>
// Output, per game in input order, one line per distinct row:
//   <game number from 0><TAB><position key><TAB><UCI or empty><TAB><SAN without +/# or empty>
// The position key is the first four FEN fields, the en-passant square only when the capture is
// legal; UCI writes castling as the king's two-square move. A SAN chess.js refuses prints
// "error <game number>".
import { readFileSync } from 'node:fs';
import { Chess } from 'chess.js';

function key(board) {
  const fields = board.fen().split(' ').slice(0, 4);
  if (fields[3] !== '-' && !board.moves({ verbose: true }).some((m) => m.flags.includes('e'))) {
    fields[3] = '-';
  }
  return fields.join(' ');
}

const out = [];
let index = -1;
let board = null;
let rows = null;
let broken = false;

function finish() {
  if (board === null) return;
  if (broken) {
    out.push(`error ${index}`);
  } else {
    for (const row of [...rows].sort()) out.push(`${index}\t${row}`);
  }
}

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line.startsWith('game ')) {
    finish();
    index += 1;
    board = new Chess(line.slice(5));
    rows = new Set([`${key(board)}\t\t`]);
    broken = false;
  } else if (line.startsWith('san ') && !broken) {
    const before = key(board);
    let move;
    try {
      move = board.move(line.slice(4));
    } catch {
      broken = true;
      continue;
    }
    rows.add(`${before}\t${move.lan}\t${move.san.replace(/[+#]$/, '')}`);
    rows.add(`${key(board)}\t\t`);
  }
}
finish();
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
