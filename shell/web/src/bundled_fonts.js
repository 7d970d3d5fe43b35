// The two terminal fonts shipped in the served tree's fonts/ folder, taken
// from their npm packages by build.mjs. The first is the default.
export const bundledFonts = [
  { family: "JetBrains Mono", package: "@fontsource/jetbrains-mono", file: "jetbrains-mono" },
  { family: "IBM Plex Mono", package: "@fontsource/ibm-plex-mono", file: "ibm-plex-mono" },
];

// Latin and Latin Extended cover Western and Central European text; other
// scripts and box drawing come from the fallback fonts.
export const bundledSubsets = ["latin", "latin-ext"];
export const bundledWeights = [400, 700];
