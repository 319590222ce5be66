// The title bar moves the window: a press of the main button inside an element marked with
// `data-drag-region` hands the move to the window manager, and a double press toggles maximize.
// Pop-overs and the dialog backdrop inside it are marked "false"; controls never start a move,
// since the window manager keeps the pointer for the move and their click would be lost.

export interface DragWindow {
  startDragging(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
}

const CONTROLS = 'button, input, select, textarea, a[href], [role="tab"], [role="button"], [contenteditable="true"]';

/** Whether a press on `target` belongs to a drag region (and not to a control inside it). */
export function inDragRegion(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const region = target.closest('[data-drag-region]');
  if (!region || region.getAttribute('data-drag-region') === 'false') return false;
  const control = target.closest(CONTROLS);
  return !control || !region.contains(control);
}

/** Listens on `doc` until the returned function is called. */
export function installDragRegions(win: DragWindow, doc: Document = document): () => void {
  const down = (e: MouseEvent) => {
    // A handler that took the press (a tab, a window button) has already prevented it.
    if (e.button !== 0 || e.defaultPrevented || !inDragRegion(e.target)) return;
    e.preventDefault();
    const op = e.detail === 2 ? win.internalToggleMaximize() : win.startDragging();
    void op.catch(() => {});
  };
  doc.addEventListener('mousedown', down);
  return () => doc.removeEventListener('mousedown', down);
}
