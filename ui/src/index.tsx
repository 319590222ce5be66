// Entry and router: the URL fragment chooses the interface of the window.
import './index.css';
import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';

const App = lazy(() => import('./App'));
const ApprovalView = lazy(() => import('./ApprovalView'));
const QuickView = lazy(() => import('./QuickView'));

function Route() {
  const hash = location.hash;
  if (hash === '#approval') return <ApprovalView />;
  if (hash === '#quick') return <QuickView />;
  return <App />;
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={null}>
        <Route />
      </Suspense>
    </StrictMode>,
  );
}
