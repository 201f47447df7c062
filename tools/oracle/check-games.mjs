// Test oracle for the chess library: replays games that the C++ tests wrote, with chess.js for
// standard chess and chessops for Chess960, and reports every SAN, FEN or game end that differs.
//
// Input on standard input, one record per line:
//   game <standard|chess960> <FEN>
//   move <UCI in the game's castling mode> <SAN> <FEN after the move>
//   end <checkmate|stalemate|none>
// Output: "ok <games> <moves>", or up to 20 "mismatch ..." lines.
import { readFileSync } from 'node:fs';
import { Chess as ChessJs } from 'chess.js';
import { Chess as ChessOps } from 'chessops/chess';
import { parseFen, makeFen } from 'chessops/fen';
import { makeSanAndPlay } from 'chessops/san';
import { parseUci } from 'chessops/util';

const lines = readFileSync(0, 'utf8').split('\n');
const mismatches = [];
let games = 0;
let moves = 0;
let game = null;

function report(text) {
  if (mismatches.length < 20) mismatches.push(`mismatch game ${games} ply ${game.ply}: ${text}`);
}

// chess.js names the en-passant square after every double step next to an enemy pawn; the
// library names it only when the capture is legal. Drop it when chess.js has no such move.
function chessJsFen(board) {
  const fields = board.fen().split(' ');
  if (fields[3] !== '-' && !board.moves({ verbose: true }).some((m) => m.flags.includes('e'))) {
    fields[3] = '-';
  }
  return fields.join(' ');
}

function startGame(mode, fen) {
  if (mode === 'standard') {
    const board = new ChessJs(fen);
    return {
      mode,
      ply: 0,
      play(uci) {
        const m = board.move({ from: uci.slice(0, 2), to: uci.slice(2, 4), promotion: uci[4] });
        return m.san;
      },
      fen: () => chessJsFen(board),
      end: () => (board.isCheckmate() ? 'checkmate' : board.isStalemate() ? 'stalemate' : 'none'),
    };
  }
  const pos = ChessOps.fromSetup(parseFen(fen).unwrap()).unwrap();
  return {
    mode,
    ply: 0,
    play(uci) {
      return makeSanAndPlay(pos, parseUci(uci));
    },
    fen: () => makeFen(pos.toSetup()),
    end: () => (pos.isCheckmate() ? 'checkmate' : pos.isStalemate() ? 'stalemate' : 'none'),
  };
}

for (const line of lines) {
  if (!line) continue;
  const [kind, first, ...rest] = line.split(' ');
  try {
    if (kind === 'game') {
      ++games;
      game = startGame(first, rest.join(' '));
      if (game.fen() !== rest.join(' ')) report(`start FEN ours ${rest.join(' ')} theirs ${game.fen()}`);
    } else if (kind === 'move') {
      ++moves;
      ++game.ply;
      const san = rest[0];
      const fen = rest.slice(1).join(' ');
      const theirSan = game.play(first);
      if (theirSan !== san) report(`${first} SAN ours ${san} theirs ${theirSan}`);
      const theirFen = game.fen();
      if (theirFen !== fen) report(`${first} FEN ours ${fen} theirs ${theirFen}`);
    } else if (kind === 'end') {
      const theirs = game.end();
      if (theirs !== first) report(`end ours ${first} theirs ${theirs}`);
    }
  } catch (e) {
    report(`${line}: ${e}`);
  }
}

console.log(mismatches.length ? mismatches.join('\n') : `ok ${games} ${moves}`);
