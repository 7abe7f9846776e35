(component $C (type $Pure (record (field "x" u32)))
  (component
    (alias outer $C $Pure (type $pure))
    (type $R (resource (rep i32)))
    (alias outer 0 1 (type $localR))
  )
)
