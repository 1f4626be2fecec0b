// Targets of the side bar's "Support" and "Documentation" links: this project's own
// documentation and issue tracker. Links only; the portal loads nothing from these hosts.
export const kProjectHome = 'https://github.com/velmo/velmo';
export const kDocumentationURL = `${kProjectHome}#readme`;
export const kSupportURL = `${kProjectHome}/issues`;
