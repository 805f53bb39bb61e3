'use strict';
// The scripted processes of exec and attach: a small shell that echoes what is typed on a
// terminal, runs a few built-in commands, honours terminal resizes and ends with an exit code;
// plus one-shot commands (echo, cat, sh -c, exit, env, ...).

const SHELLS = new Set(['sh', '/bin/sh', 'bash', '/bin/bash', 'ash', '/bin/ash']);

class ScriptedProcess {
  // io: {write(text), exit(code, message)}; ctx: {pod, container, command, tty, env}
  constructor(io, ctx) {
    this.io = io;
    this.ctx = ctx;
    this.size = { cols: 80, rows: 24 };
    this.line = '';
    this.ended = false;
    this.interactive = false;
  }

  start() {
    const cmd = this.ctx.command;
    const script = this.ctx.scripts && this.ctx.scripts[cmd.join(' ')];
    if (script !== undefined) {
      if (script.output) this.io.write(script.output);
      return this.exit(script.exitCode || 0);
    }
    const prog = cmd[0];
    // Programs the pod's image lacks (its annotation sim.velor.dev/missing-programs).
    if ((this.ctx.missing || []).includes(prog.replace(/^.*\//, ''))) return this.fail(prog);
    if (SHELLS.has(prog) && cmd[1] === '-c' && cmd.length >= 3) {
      const text = cmd[2];
      // "exec bash" style launchers start the interactive shell they name.
      const launcher = /(?:^|;|then|else)\s*exec\s+(bash|sh)\b/.exec(text);
      if (launcher && /command -v bash/.test(text)) return this.startShell(this.ctx.hasBash === false ? 'sh' : 'bash');
      return this.runScript(text);
    }
    if (SHELLS.has(prog) || prog === 'nsenter') {
      if (prog === 'nsenter') {
        const i = cmd.indexOf('--');
        const rest = i >= 0 ? cmd.slice(i + 1) : [];
        if (rest[1] === '-c' && /command -v bash/.test(rest[2] || '')) return this.startShell('bash');
        return this.startShell('sh');
      }
      return this.startShell(prog.replace(/^.*\//, ''));
    }
    return this.runCommand(cmd, true);
  }

  startShell(name) {
    this.interactive = true;
    this.shell = name;
    this.prompt();
    return undefined;
  }

  prompt() {
    if (!this.ctx.tty) return;
    this.io.write(this.shell === 'bash' ? `root@${this.ctx.pod}:/# ` : '/ # ');
  }

  // Bytes typed by the user.
  input(text) {
    if (this.ended) return;
    if (!this.interactive) {
      if (this.ctx.command[0] === 'cat' && this.ctx.command.length === 1) this.io.write(text);
      return;
    }
    for (const ch of text) {
      if (ch === '\r' || ch === '\n') {
        if (this.ctx.tty) this.io.write('\r\n');
        const line = this.line;
        this.line = '';
        for (const part of line.split(/;|&&/)) {
          this.runLine(part.trim());
          if (this.ended) return;
        }
        this.prompt();
      } else if (ch === '\u0003') {
        if (this.ctx.tty) this.io.write('^C\r\n');
        this.line = '';
        this.prompt();
      } else if (ch === '\u0004') {
        if (this.line === '') { this.exit(0); return; }
      } else if (ch === '\u007f') {
        if (this.line.length) {
          this.line = this.line.slice(0, -1);
          if (this.ctx.tty) this.io.write('\b \b');
        }
      } else {
        this.line += ch;
        if (this.ctx.tty) this.io.write(ch);
      }
    }
  }

  // The end of standard input.
  closeInput() {
    if (this.ended) return;
    if (this.interactive || (this.ctx.command[0] === 'cat' && this.ctx.command.length === 1)) this.exit(0);
  }

  resize(cols, rows) {
    this.size = { cols, rows };
  }

  nl() {
    return this.ctx.tty ? '\r\n' : '\n';
  }

  runScript(text) {
    for (const part of text.split(/;|&&|\n/).map((s) => s.trim()).filter(Boolean)) {
      const code = this.runLine(part);
      if (this.ended) return undefined;
      this.lastCode = code;
    }
    return this.exit(this.lastCode || 0);
  }

  runLine(line) {
    const words = splitWords(line);
    if (!words.length) return 0;
    if (words[0] === 'exit') {
      this.exit(words[1] !== undefined ? Number(words[1]) & 255 : this.lastCode || 0);
      return 0;
    }
    const code = this.runCommand(words, false);
    this.lastCode = code;
    return code;
  }

  // Runs one command; `alone` means it is the whole exec (so its end ends the session).
  runCommand(words, alone) {
    const nl = this.nl();
    const out = (t) => this.io.write(t.replace(/\n/g, nl));
    const done = (code) => (alone ? this.exit(code) : code);
    const env = { HOSTNAME: this.ctx.pod, HOME: '/root', PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
      TERM: this.ctx.tty ? 'xterm' : undefined, ...(this.ctx.env || {}) };
    switch (words[0]) {
      case 'echo': out(`${words.slice(1).join(' ')}\n`); return done(0);
      case 'printf': out(words.slice(1).join(' ').replace(/\\n/g, '\n')); return done(0);
      case 'true': return done(0);
      case 'false': return done(1);
      case 'hostname': out(`${this.ctx.pod}\n`); return done(0);
      case 'pwd': out('/\n'); return done(0);
      case 'whoami': out('root\n'); return done(0);
      case 'id': out('uid=0(root) gid=0(root) groups=0(root)\n'); return done(0);
      case 'stty':
        if (words[1] === 'size') { out(`${this.size.rows} ${this.size.cols}\n`); return done(0); }
        return done(0);
      case 'tput':
        if (words[1] === 'cols') { out(`${this.size.cols}\n`); return done(0); }
        if (words[1] === 'lines') { out(`${this.size.rows}\n`); return done(0); }
        return done(0);
      case 'env': case 'printenv':
        out(Object.entries(env).filter(([, v]) => v !== undefined).map(([k, v]) => `${k}=${v}\n`).join(''));
        return done(0);
      case 'sleep': {
        const ms = Number(words[1] || 0) * 1000;
        if (alone) { setTimeout(() => this.exit(0), ms); return undefined; }
        return 0;
      }
      case 'cat':
        if (words.length === 1) return alone ? undefined : 0;
        out(`cat: can't open '${words[1]}': No such file or directory\n`);
        return done(1);
      case 'sh': case 'bash': case '/bin/sh': case '/bin/bash':
        if (words[1] === '-c') return done(this.runNested(words[2] || ''));
        return done(0);
      case 'exit':
        return this.exit(words[1] !== undefined ? Number(words[1]) & 255 : 0);
      default:
        if (alone) {
          this.fail(words[0]);
          return undefined;
        }
        out(`${this.shell || 'sh'}: ${words[0]}: not found\n`);
        return 127;
    }
  }

  runNested(text) {
    let code = 0;
    for (const part of text.split(/;|&&/).map((s) => s.trim()).filter(Boolean)) {
      const words = splitWords(part);
      if (words[0] === 'exit') return Number(words[1] || 0) & 255;
      code = this.runCommand(words, false);
    }
    return code;
  }

  // The runtime's answer to a program that is not in the image.
  fail(prog) {
    this.ended = true;
    this.io.exit(126, `OCI runtime exec failed: exec failed: unable to start container process: exec: "${prog}": executable file not found in $PATH: unknown`, true);
  }

  exit(code) {
    if (this.ended) return undefined;
    this.ended = true;
    this.io.exit(code);
    return undefined;
  }
}

function splitWords(line) {
  const words = [];
  let cur = '';
  let quote = null;
  let has = false;
  for (const ch of line) {
    if (quote) {
      if (ch === quote) quote = null;
      else cur += ch;
    } else if (ch === '"' || ch === "'") { quote = ch; has = true; }
    else if (ch === ' ' || ch === '\t') {
      if (cur || has) words.push(cur);
      cur = '';
      has = false;
    } else cur += ch;
  }
  if (cur || has) words.push(cur);
  return words;
}

module.exports = { ScriptedProcess, splitWords };
