// What the page holds while it runs, in one place: the views read and change it here.
export const state = {
  daemon: null, // this machine's daemon version, when one answers
  daemonChecked: false,
  hosts: [], // SSH targets the user added
  activeHost: null,
  view: null, // {name, dispose()}
  terminal: null, // the focused terminal view
  tabs: [], // see tab_model.js
  activeTabId: null,
  allViews: () => [], // every open terminal view
};

// The layout's fixed elements, filled once by buildLayout.
export const ui = {};
