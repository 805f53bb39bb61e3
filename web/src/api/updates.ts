// Typed wrappers of the update commands.
import { Channel, invoke } from "../bridge";

export type UpdateStatus =
  | { kind: "up_to_date"; current: string }
  | { kind: "available"; version: string; releasedOn: string; notes: string | null };

export type UpdateProgress = { kind: "downloading"; done: number; total: number | null } | { kind: "installing" };

export const updateCheck = () => invoke<UpdateStatus>("update_check");
export const updateInstall = (onProgress: Channel<UpdateProgress>) => invoke<null>("update_install", { onProgress });
