// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const accountSignIn = vi.fn();
const accountCreateBegin = vi.fn();
const accountCreateFinish = vi.fn();
const accountStatus = vi.fn();
vi.mock("../../api/commands", () => ({
  accountSignIn: (...a: unknown[]) => accountSignIn(...a),
  accountCreateBegin: (a: unknown) => accountCreateBegin(a),
  accountCreateFinish: (c: string) => accountCreateFinish(c),
  accountStatus: () => accountStatus(),
  fileSaveText: vi.fn(),
}));

const { AuthScreen } = await import("./AuthScreen");

const signedOut = {
  exists: true,
  signedIn: false,
  profile: { firstName: "Ada", lastName: "Byron", userName: "ada" },
  sessionUntil: null,
  needsNewAuthenticator: false,
};

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  [accountSignIn, accountCreateBegin, accountCreateFinish, accountStatus].forEach((f) => f.mockReset());
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const input = (id: string) => {
  const el = screen.getByTestId(id);
  return (el.tagName === "INPUT" ? el : el.querySelector("input")) as HTMLInputElement;
};

describe("sign-in", () => {
  it("keeps the form shut while the throttle's wait counts down", async () => {
    accountSignIn.mockRejectedValue({ code: "unauthorized", message: "Too many tries. Wait 3 seconds.", detail: null, hint: null });
    render(<AuthScreen status={signedOut} onSignedIn={() => {}} />);
    expect(input("signin-user").value).toBe("ada");
    fireEvent.change(input("signin-password"), { target: { value: "pw" } });
    fireEvent.change(input("signin-code"), { target: { value: "123 456" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("signin-submit"));
    });
    expect(accountSignIn).toHaveBeenCalledWith("ada", "pw", "123456");
    expect(screen.getByTestId("throttle").textContent).toContain("Wait 3 seconds");
    expect((screen.getByTestId("signin-submit") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      vi.advanceTimersByTime(1100);
    });
    expect(screen.getByTestId("throttle").textContent).toContain("Wait 2 seconds");
    await act(async () => {
      vi.advanceTimersByTime(2500);
    });
    expect(screen.queryByTestId("throttle")).toBeNull();
    expect((screen.getByTestId("signin-submit") as HTMLButtonElement).disabled).toBe(false);
  });

  it("hands the signed-in status on", async () => {
    const signedIn = { ...signedOut, signedIn: true, sessionUntil: 1 };
    accountSignIn.mockResolvedValue(signedIn);
    const done = vi.fn();
    render(<AuthScreen status={signedOut} onSignedIn={done} />);
    await act(async () => {
      fireEvent.click(screen.getByTestId("signin-submit"));
    });
    expect(done).toHaveBeenCalledWith(signedIn);
  });
});

describe("account creation", () => {
  it("goes from the form to the authenticator code to the recovery codes shown once", async () => {
    accountCreateBegin.mockResolvedValue({ qrSvg: "<svg xmlns='http://www.w3.org/2000/svg'/>", manualKey: "ABCD EFGH" });
    accountCreateFinish.mockResolvedValue(["code-1", "code-2"]);
    const none = { exists: false, signedIn: false, profile: null, sessionUntil: null, needsNewAuthenticator: false };
    render(<AuthScreen status={none} onSignedIn={() => {}} />);
    fireEvent.change(input("create-first"), { target: { value: "Ada" } });
    fireEvent.change(input("create-last"), { target: { value: "Byron" } });
    fireEvent.change(input("create-user"), { target: { value: "ada" } });
    fireEvent.change(input("create-password"), { target: { value: "secret12345" } });
    fireEvent.change(input("create-repeat"), { target: { value: "secret1234" } });
    expect((screen.getByTestId("create-submit") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input("create-repeat"), { target: { value: "secret12345" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("create-submit"));
    });
    expect(accountCreateBegin).toHaveBeenCalledWith({ firstName: "Ada", lastName: "Byron", userName: "ada", password: "secret12345" });
    expect(screen.getByTestId("manual-key").textContent).toBe("ABCD EFGH");
    fireEvent.change(input("totp-code"), { target: { value: "654321" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("totp-submit"));
    });
    expect(accountCreateFinish).toHaveBeenCalledWith("654321");
    expect(screen.getByTestId("recovery-codes").textContent).toContain("code-2");
  });
});
