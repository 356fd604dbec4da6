import { describe, expect, it, vi } from 'vitest'
import { createUpdates } from './useUpdates.js'

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('update shell glue', () => {
  it('opens the install dialog for the root version when a restart is required, else for the latest', async () => {
    const u = createUpdates({
      loadState: vi.fn(async () => ({ available: true, latest: '2.4' })),
      loadVersions: vi.fn(async () => ({ restartRequired: true, rootVersion: '2.3', versions: [] })),
    })
    await u.refresh()
    u.state.conflictVersion = '2.2'
    u.onBannerInstall()
    expect(u.state.installVersion).toBe('2.3')
    expect(u.state.conflictVersion).toBe('')
    u.state.appVersions.restartRequired = false
    u.onBannerInstall()
    expect(u.state.installVersion).toBe('2.4')
  })

  it('keeps the last values when a refresh fails', async () => {
    const loadState = vi.fn().mockResolvedValueOnce({ available: false, latest: '' }).mockRejectedValueOnce(new Error('down'))
    const u = createUpdates({ loadState, loadVersions: vi.fn(async () => null) })
    await u.refresh()
    await u.refresh()
    expect(u.state.updateState).toEqual({ available: false, latest: '' })
  })

  it('lets one check run at a time and hands its release to the install dialog', () => {
    const u = createUpdates({ loadState: vi.fn(), loadVersions: vi.fn() })
    u.openCheck()
    u.state.checkOpen = false
    u.openCheck()
    expect(u.state.checkOpen).toBe(false)
    u.onCheckInstall({ latest: '2.3', available: true })
    expect([u.state.checkRunning, u.state.installVersion]).toEqual([false, '2.3'])
  })

  it('a re-save conflict closes the install dialog and opens About with the version', async () => {
    const loadVersions = vi.fn(async () => ({ versions: [] }))
    const u = createUpdates({ loadState: vi.fn(), loadVersions })
    u.state.installVersion = '2.3'
    u.onConflict('2.2')
    await flush()
    expect([u.state.installVersion, u.state.conflictVersion, u.state.aboutOpen]).toEqual(['', '2.2', true])
    expect(loadVersions).toHaveBeenCalled()
    u.onResaved()
    expect(u.state.conflictVersion).toBe('')
  })
})
