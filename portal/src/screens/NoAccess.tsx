// Shown instead of every screen when the caller's role may read none of the reports.
import { noAccessText, type Access } from '../lib/access';

export default function NoAccess({ access }: { access: Access }) {
  return (
    <section aria-labelledby="no-access-title">
      <h2 id="no-access-title">No access to the audit</h2>
      {noAccessText(access).map((line) => (
        <p key={line}>{line}</p>
      ))}
    </section>
  );
}
