// The stage frame's playback engine, in its stand-in form: it has the engine's methods and keeps
// a record of every call (in `calls`) and of what it was handed, and plays nothing. The frame's
// bridge is built against these names; the real engine takes its place with the same ones.
'use strict';

class PlayerController {
  // ops: the stage page's operations; clock: {partyNow(), ready(), pageNow()}; listener: the
  // bridge's event handlers; restored: what the stage memory kept (stageRestore), or null.
  constructor(ops, clock, listener, restored) {
    this.ops = ops;
    this.clock = clock;
    this.listener = listener;
    this.restored = restored;
    this.calls = [];
    this.nudgeMs = 0;
    this.fineMs = 0;
    this.leadMs = 0;
    this.voiceLeadMs = 0;
    this.reloadWantsMusic = false;
    this.keptPlayingSeq = -1;
    this.bridge = null;
  }
  _note(name, args) {
    this.calls.push([name, ...args]);
  }
  applyState(state) {
    this._note('applyState', [state]);
  }
  addTimelineTrim(ms) {
    this._note('addTimelineTrim', [ms]);
  }
  setNudgeMs(ms) {
    this.nudgeMs = ms;
    this._note('setNudgeMs', [ms]);
  }
  setFineMs(ms) {
    this.fineMs = ms;
    this._note('setFineMs', [ms]);
  }
  applyOffsetNow(moved) {
    this._note('applyOffsetNow', [moved]);
  }
  startLeadMs() {
    return this.leadMs;
  }
  setStartLeadMs(ms) {
    this.leadMs = ms;
    this._note('setStartLeadMs', [ms]);
  }
  setVoiceLeadMs(ms) {
    this.voiceLeadMs = ms;
    this._note('setVoiceLeadMs', [ms]);
  }
  setDuck(pct, now) {
    this._note('setDuck', [pct, now]);
  }
  setQuietAllowed(on) {
    this._note('setQuietAllowed', [on]);
  }
  setRoom(heard, speak) {
    this._note('setRoom', [heard, speak]);
  }
  netTotals() {
    return [0, 0, 0, 0, 0, -9007199254740991, -1, 0];
  }
  noteLayoutJolt() {
    this._note('noteLayoutJolt', []);
  }
  reset() {
    this._note('reset', []);
  }
  setScPage(on) {
    this._note('setScPage', [on]);
  }
  // The engine's own clock runs this far ahead of the page clock; the stand-in keeps them equal.
  clockShiftMs() {
    return 0;
  }
  getDurationMs() {
    return 0;
  }
  lateLoadPending() {
    return false;
  }
  start() {
    this._note('start', []);
  }
}

window.PlayerController = PlayerController;
