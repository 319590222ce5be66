import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ApprovalView, { readRequest, type ApprovalRequest } from '../../src/ApprovalView';
import QuickView, { type QuickStatus } from '../../src/QuickView';
import { applyLanguage } from '../../src/lib/i18n';

const req: ApprovalRequest = { sessionId: '18446744073709551615', name: 'Ana (Helpdesk)', ip: '192.0.2.7', safety: '123-456', timeout: 60 };

beforeEach(() => applyLanguage('en'));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (globalThis as { __CORVANTIS_REQUEST__?: unknown }).__CORVANTIS_REQUEST__;
});

describe('approval', () => {
  it.each([
    [{ ...req, sessionId: 42 }, null],
    ['a string', null],
    [null, null],
    [req, req],
  ])('reads the injected request %j', (injected, want) => {
    (globalThis as { __CORVANTIS_REQUEST__?: unknown }).__CORVANTIS_REQUEST__ = injected;
    expect(readRequest()).toEqual(want);
  });

  it('Allow twice, or Allow then Decline, answers once with the first choice', () => {
    const onAnswer = vi.fn();
    render(<StrictMode><ApprovalView request={req} onAnswer={onAnswer} /></StrictMode>);
    fireEvent.click(screen.getByText('Allow'));
    fireEvent.click(screen.getByText('Allow'));
    fireEvent.click(screen.getByText('Decline'));
    expect(onAnswer.mock.calls).toEqual([[true]]);
    expect((screen.getByText('Decline') as HTMLButtonElement).disabled).toBe(true);
  });

  it('Decline has the focus, so Enter declines', () => {
    const onAnswer = vi.fn();
    render(<ApprovalView request={req} onAnswer={onAnswer} />);
    const focused = document.activeElement as HTMLButtonElement;
    expect(focused.textContent).toBe('Decline');
    // A focused button activates on Enter; jsdom doesn't synthesise the click, so press it as the browser would.
    fireEvent.keyDown(focused, { key: 'Enter' });
    focused.click();
    expect(onAnswer.mock.calls).toEqual([[false]]);
  });

  it('an empty name reads as the technician, no safety box without a code; the countdown stops at 0', () => {
    vi.useFakeTimers();
    const onAnswer = vi.fn();
    const { container } = render(<ApprovalView request={{ ...req, name: '', safety: null, timeout: 2 }} onAnswer={onAnswer} />);
    expect(container.querySelector('.ap-name')?.textContent).toBe('Technician');
    expect(container.querySelector('.ap-safety')).toBeNull();
    act(() => void vi.advanceTimersByTime(5000));
    expect(container.querySelector('.ap-timer')?.textContent).toBe('If unanswered, the request is declined in 0 s');
    expect(onAnswer).not.toHaveBeenCalled();
  });

  it('shows the hyphenated safety code as it arrives', () => {
    const { container } = render(<ApprovalView request={req} onAnswer={() => {}} />);
    expect(container.querySelector('.ap-code')?.textContent).toBe('123-456');
    expect(container.querySelector('.ap-ip')?.textContent).toBe('connecting from 192.0.2.7');
  });
});

describe('quick support', () => {
  const base: QuickStatus = { online: true, code: 7, pairing: null, technicians: [], waiting: 0 };
  it.each([
    [base, '000 007', 'Ready: waiting for the technician', 'ok', false],
    [{ ...base, code: null }, '\u2014 \u2014 \u2014', 'Ready: waiting for the technician', 'ok', false],
    [{ ...base, technicians: ['Ana'], waiting: 1 }, '000 007', 'Being supported by Ana', 'busy', true],
    [{ ...base, waiting: 2 }, '000 007', 'A technician asked for access: answer in the window that opened', 'ok', false],
    [{ ...base, online: false, technicians: ['Ana'] }, '000 007', 'Connecting to the server…', 'off', false],
  ])('%j', (status, code, line, cls, kick) => {
    const { container } = render(<QuickView initial={status} disconnect={() => {}} />);
    expect(container.querySelector('.qk-digits')?.textContent).toBe(code);
    expect(container.querySelector('.qk-status')?.textContent).toBe(line);
    expect(container.querySelector('.qk-dot')?.className).toBe(`qk-dot ${cls}`);
    expect(container.querySelector('.qk-kick') !== null).toBe(kick);
  });

  it('shows the pairing box only with a code, and disconnects at once', () => {
    const disconnect = vi.fn();
    const { container, rerender } = render(<QuickView initial={{ ...base, pairing: '' }} disconnect={disconnect} />);
    expect(container.querySelectorAll('.qk-code')).toHaveLength(1);
    rerender(<QuickView initial={{ ...base, pairing: '482913', technicians: ['Ana', 'Bo'] }} disconnect={disconnect} />);
    expect(container.querySelector('.qk-digits.small')?.textContent).toBe('482 913');
    fireEvent.click(screen.getByText('Disconnect the technician'));
    expect(disconnect).toHaveBeenCalledTimes(1);
  });
});

describe('quick support in the desktop window', () => {
  type Handler = { postMessage(m: { cmd: string; args: Record<string, unknown> }): Promise<{ ok?: unknown }> };
  const g = globalThis as unknown as { webkit?: { messageHandlers: { ipc: Handler } } };
  const base: QuickStatus = { online: true, code: 7, pairing: null, technicians: [], waiting: 0 };
  afterEach(() => {
    delete g.webkit;
  });

  // A shell like the real one: events reach only a window whose subscription it has taken, and
  // `change` lands at a chosen moment of the page's start-up.
  function fakeShell(change: 'after-first-answer' | 'before-late-answer') {
    let status = base;
    let listened = false;
    let lateAnswer: (() => void) | null = null;
    const update = () => {
      status = { ...base, code: 482913 };
      if (listened) act(() => (globalThis as any).__TESSARY_IPC__.dispatch('quick-status', status));
    };
    g.webkit = {
      messageHandlers: {
        ipc: {
          async postMessage({ cmd }) {
            if (cmd === 'plugin:event|listen') {
              listened = true;
              return { ok: 1 };
            }
            if (cmd === 'quick_status') {
              const answer = { ok: status };
              if (change === 'after-first-answer') queueMicrotask(update);
              else return new Promise((r) => (lateAnswer = () => r(answer)));
              return answer;
            }
            return { ok: null };
          },
        },
      },
    };
    return {
      finishLate() {
        update();
        lateAnswer?.();
      },
    };
  }

  it('shows a change that comes right after the first answer, and drops an answer older than an event', async () => {
    fakeShell('after-first-answer');
    const first = render(<QuickView />);
    await act(async () => await new Promise((r) => setTimeout(r, 20)));
    expect(first.container.querySelector('.qk-digits')?.textContent).toBe('482 913');
    first.unmount();

    const shell = fakeShell('before-late-answer');
    const second = render(<QuickView />);
    await act(async () => await new Promise((r) => setTimeout(r, 20)));
    await act(async () => {
      shell.finishLate();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(second.container.querySelector('.qk-digits')?.textContent).toBe('482 913');
  });
});

describe('sign-in', () => {
  it('clears the password on success and keeps it, with the error, on failure', async () => {
    const { LoginView } = await import('../../src/views/ConnectForm');
    const { store } = await import('../../src/store');
    store.setServer({ state: 'connected' });
    const login = vi.fn().mockRejectedValueOnce({ kind: 'badCredentials' }).mockResolvedValueOnce(undefined);
    render(<LoginView login={login} />);
    const user = screen.getByLabelText('Username') as HTMLInputElement;
    const pass = screen.getByLabelText('Password') as HTMLInputElement;
    fireEvent.change(user, { target: { value: '  ana  ' } });
    fireEvent.change(pass, { target: { value: 's3cret-invented' } });
    await act(async () => void fireEvent.submit(pass.form!));
    expect(login).toHaveBeenLastCalledWith('ana', 's3cret-invented');
    expect(pass.value).toBe('s3cret-invented');
    expect(screen.getByRole('alert').textContent).toBe('Wrong username or password');
    await act(async () => void fireEvent.submit(pass.form!));
    expect(pass.value).toBe('');
    expect(localStorage.length).toBe(0);
  });
});
